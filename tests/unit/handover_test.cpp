// Bytes handed over by a web content process: sealed so that they cannot
// change under the shell, kept for the one call that names them.

#include "framework/handover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "memory_file.h"
#include "platform/fs.h"
#include "platform/sealed.h"

namespace tavro {
namespace {

using platform::SealedBytes;
using testing::memory_file;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return bytes;
}

TEST(SealedBytes, RefusesWhatCouldStillChangeOrIsNotAsAnnounced) {
  // A file on disk, a pipe: not memory files.
  std::FILE* disk = std::tmpfile();
  ASSERT_NE(disk, nullptr);
  EXPECT_FALSE(SealedBytes::adopt(::dup(fileno(disk)), 0).ok());
  std::fclose(disk);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_FALSE(SealedBytes::adopt(pipe_ends[0], 0).ok());
  ::close(pipe_ends[1]);

  // A memory file that does not allow seals.
  EXPECT_FALSE(SealedBytes::adopt(memory_file("abc", MFD_CLOEXEC), 3).ok());
  // A size other than the one announced.
  auto wrong = SealedBytes::adopt(memory_file("abc"), 4);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "the handed-over bytes are 3 bytes long, not 4");

  // Somebody still holds a writable shared mapping: the bytes could change.
  const int mapped = memory_file("abcd");
  void* view = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, mapped, 0);
  ASSERT_NE(view, MAP_FAILED);
  auto busy = SealedBytes::adopt(::dup(mapped), 4);
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().find("cannot be made read-only"), std::string::npos) << busy.error();
  ::munmap(view, 4);
  ::close(mapped);

  EXPECT_FALSE(SealedBytes::adopt(-1, 0).ok());
}

TEST(SealedBytes, AdoptedBytesAreFinalAndCopyWhole) {
  const std::string bytes = pattern((3u << 20) + 17);
  const int fd = memory_file(bytes);
  const int other_handle = ::dup(fd);  // what the handing process keeps
  auto sealed = SealedBytes::adopt(fd, bytes.size());
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_EQ(sealed->size(), bytes.size());

  // The process that handed them over can no longer change them.
  EXPECT_LT(::pwrite(other_handle, "x", 1, 0), 0);
  EXPECT_NE(::ftruncate(other_handle, 1), 0);
  EXPECT_EQ(::mmap(nullptr, 1, PROT_WRITE, MAP_SHARED, other_handle, 0), MAP_FAILED);
  ::close(other_handle);

  auto read = sealed->read_all();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, bytes);

  const auto path = std::filesystem::temp_directory_path() / "tavro-sealed-copy-test";
  std::filesystem::remove(path);
  auto created = platform::create_new_file(path);
  ASSERT_EQ(created.outcome, platform::CreateOutcome::created) << created.error;
  ASSERT_TRUE(created.file.write_all("head:").ok());
  ASSERT_TRUE(sealed->copy_to(created.file).ok());
  ASSERT_TRUE(sealed->copy_to(created.file).ok());  // the bytes stay whole for a second copy
  ASSERT_TRUE(created.file.close().ok());
  std::ifstream in(path, std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(stored == "head:" + bytes + bytes);
  std::filesystem::remove(path);

  platform::File closed;
  EXPECT_FALSE(sealed->copy_to(closed).ok());
}

TEST(Handovers, EachIsTakenOnceByItsUnguessableName) {
  fw::Handovers store;
  auto a = SealedBytes::adopt(memory_file("a"), 1);
  auto b = SealedBytes::adopt(memory_file("bb"), 2);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string first = store.put(std::move(a).value()).value();
  const std::string second = store.put(std::move(b).value()).value();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);

  EXPECT_FALSE(store.take("0123").has_value());
  EXPECT_FALSE(store.take("").has_value());
  auto taken = store.take(second);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->size(), 2u);
  EXPECT_FALSE(store.take(second).has_value());
  EXPECT_EQ(store.size(), 1u);
  store.clear();
  EXPECT_FALSE(store.take(first).has_value());

  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    names.insert(store.put(std::move(SealedBytes::adopt(memory_file(""), 0)).value()).value());
  }
  EXPECT_EQ(names.size(), 200u);
}

TEST(Handovers, WhatNoCallTakesIsLetGo) {
  fw::Handovers store;
  const auto start = fw::Handovers::Clock::time_point{} + std::chrono::hours(1);
  auto put_at = [&store](fw::Handovers::Clock::time_point when) {
    return store.put(std::move(SealedBytes::adopt(memory_file("x"), 1)).value(), when).value();
  };

  const std::string old = put_at(start);
  const std::string young = put_at(start + std::chrono::seconds(30));
  EXPECT_FALSE(store.take(old, start + fw::Handovers::kKeptFor).has_value());
  EXPECT_TRUE(store.take(young, start + fw::Handovers::kKeptFor).has_value());

  // Beyond the limit the oldest goes first.
  std::vector<std::string> names;
  for (std::size_t i = 0; i <= fw::Handovers::kMaxKept; ++i) names.push_back(put_at(start));
  EXPECT_EQ(store.size(), fw::Handovers::kMaxKept);
  EXPECT_FALSE(store.take(names.front(), start).has_value());
  EXPECT_TRUE(store.take(names.back(), start).has_value());
}

// A page cannot make the shell keep more than kMaxBytes for it: the oldest
// go, and bytes beyond that on their own are refused.
TEST(Handovers, KeepsNoMoreThanItsLimitOfBytes) {
  fw::Handovers store;
  auto sized = [](std::uint64_t size) {
    const int fd = memory_file("");
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: costs no memory
    return std::move(SealedBytes::adopt(fd, size)).value();
  };
  const auto half = fw::Handovers::kMaxBytes / 2;
  const std::string first = store.put(sized(half)).value();
  const std::string second = store.put(sized(half)).value();
  const std::string third = store.put(sized(1)).value();
  EXPECT_FALSE(store.take(first).has_value());
  EXPECT_TRUE(store.take(second).has_value());
  EXPECT_TRUE(store.take(third).has_value());
  EXPECT_FALSE(store.put(sized(fw::Handovers::kMaxBytes + 1)).has_value());
}

}  // namespace
}  // namespace tavro
