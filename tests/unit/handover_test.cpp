// Bytes handed over by a web content process: sealed so that they cannot
// change under the shell, kept for the one call that names them.

#include "framework/bridge/handover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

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

constexpr std::string_view kService = "https://app.tavro.example";
constexpr std::string_view kForeign = "https://evil.example";

SealedBytes sealed(std::string_view bytes) {
  return std::move(SealedBytes::adopt(memory_file(bytes), bytes.size())).value();
}

TEST(Handovers, EachIsTakenOnceByItsUnguessableName) {
  fw::Handovers store;
  const std::string first = store.put(kService, sealed("a")).value();
  const std::string second = store.put(kService, sealed("bb")).value();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);

  EXPECT_FALSE(store.take(kService, "0123").has_value());
  EXPECT_FALSE(store.take(kService, "").has_value());
  auto taken = store.take(kService, second);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->size(), 2u);
  EXPECT_FALSE(store.take(kService, second).has_value());
  EXPECT_EQ(store.size(), 1u);
  store.clear();
  EXPECT_FALSE(store.take(kService, first).has_value());

  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) names.insert(store.put(kService, sealed("")).value());
  EXPECT_EQ(names.size(), 200u);
}

// A frame of another origin in the same window can neither take the
// service's bytes by their name nor push them out by handing over more.
TEST(Handovers, EachOriginKeepsItsOwnAndOnlyItsOwn) {
  fw::Handovers store;
  EXPECT_FALSE(store.put("", sealed("x")).has_value());

  const std::string mine = store.put(kService, sealed("mine")).value();
  std::vector<std::string> foreign;
  for (std::size_t i = 0; i < fw::Handovers::kMaxKept + 4; ++i) {
    foreign.push_back(store.put(kForeign, sealed("x")).value());
  }
  EXPECT_EQ(store.size(), fw::Handovers::kMaxKept + 1);
  EXPECT_FALSE(store.take(kForeign, mine).has_value());
  EXPECT_FALSE(store.take(kForeign, foreign.front()).has_value());  // its own oldest went
  EXPECT_TRUE(store.take(kForeign, foreign.back()).has_value());
  EXPECT_FALSE(store.take(kService, foreign[10]).has_value());
  EXPECT_TRUE(store.take(kForeign, foreign[10]).has_value());

  // Releasing by another origin's call lets nothing of the service go.
  store.release(kForeign, {{mine, "content"}});
  auto taken = store.take(kService, mine);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->read_all().value(), "mine");
}

TEST(Handovers, WhatNoCallTakesIsLetGoWhenDue) {
  fw::Handovers store;
  const auto start = fw::Handovers::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(store.next_expiry().has_value());

  const std::string old = store.put(kService, sealed("x"), start).value();
  const std::string young =
      store.put(kForeign, sealed("x"), start + std::chrono::seconds(30)).value();
  EXPECT_EQ(store.next_expiry(), start + fw::Handovers::kKeptFor);

  // Without any other hand-over or call: the timer's expiry alone.
  store.expire(start + fw::Handovers::kKeptFor);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.next_expiry(), start + std::chrono::seconds(30) + fw::Handovers::kKeptFor);
  EXPECT_FALSE(store.take(kService, old, start + fw::Handovers::kKeptFor).has_value());
  EXPECT_TRUE(store.take(kForeign, young, start + fw::Handovers::kKeptFor).has_value());
  EXPECT_FALSE(store.next_expiry().has_value());
}

// A page cannot make the shell keep more than kMaxBytes for its origin: the
// oldest go, and bytes beyond that on their own are refused.
TEST(Handovers, KeepsNoMoreThanItsLimitOfBytesForAnOrigin) {
  fw::Handovers store;
  auto sized = [](std::uint64_t size) {
    const int fd = memory_file("");
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: costs no memory
    return std::move(SealedBytes::adopt(fd, size)).value();
  };
  const auto half = fw::Handovers::kMaxBytes / 2;
  const std::string first = store.put(kService, sized(half)).value();
  const std::string other = store.put(kForeign, sized(half)).value();
  const std::string second = store.put(kService, sized(half)).value();
  const std::string third = store.put(kService, sized(1)).value();
  EXPECT_FALSE(store.take(kService, first).has_value());
  EXPECT_TRUE(store.take(kService, second).has_value());
  EXPECT_TRUE(store.take(kService, third).has_value());
  EXPECT_TRUE(store.take(kForeign, other).has_value());
  EXPECT_FALSE(store.put(kService, sized(fw::Handovers::kMaxBytes + 1)).has_value());
}

// A call takes what it names; when it cannot have all of it, it fails and
// nothing it named stays behind.
TEST(Handovers, ACallTakesAllItNamesOrFailsWithoutLeavingAny) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> refs;  // (entry, key); "?" unknown
    Json args;
    const char* error;  // nullptr: claimed
  };
  const std::vector<Case> cases = {
      {"two arguments", {{"a", "content"}, {"b", "extra"}}, Json::object(), nullptr},
      {"a name never handed over",
       {{"a", "content"}, {"?", "other"}, {"b", "extra"}},
       Json::object(),
       "the argument `other` is no longer at hand"},
      {"a key also in the text",
       {{"a", "content"}, {"b", "filename"}},
       Json{{"filename", "x"}},
       "the argument `filename` was given twice"},
      {"a key named twice",
       {{"a", "content"}, {"b", "content"}},
       Json::object(),
       "the argument `content` was given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fw::Handovers store;
    const std::map<std::string, std::string> names = {
        {"a", store.put(kService, sealed("A")).value()},
        {"b", store.put(kService, sealed("B")).value()},
        {"?", "00000000000000000000000000000000"}};
    const std::string foreign = store.put(kForeign, sealed("F")).value();
    std::vector<fw::HandoverRef> refs;
    for (const auto& [entry, key] : c.refs) refs.push_back({names.at(entry), key});

    auto claimed = store.claim(kService, refs, c.args);
    if (c.error) {
      ASSERT_FALSE(claimed.ok());
      EXPECT_EQ(claimed.error(), c.error);
    } else {
      ASSERT_TRUE(claimed.ok()) << claimed.error();
      EXPECT_EQ(claimed->at("content").read_all().value(), "A");
      EXPECT_EQ(claimed->at("extra").read_all().value(), "B");
    }
    EXPECT_FALSE(store.take(kService, names.at("a")).has_value());
    EXPECT_FALSE(store.take(kService, names.at("b")).has_value());
    EXPECT_TRUE(store.take(kForeign, foreign).has_value());
  }

  // Another origin cannot claim the service's bytes, and its failed call
  // leaves them where they are.
  fw::Handovers store;
  const std::string mine = store.put(kService, sealed("A")).value();
  EXPECT_FALSE(store.claim(kForeign, {{mine, "content"}}, Json::object()).ok());
  EXPECT_TRUE(store.take(kService, mine).has_value());
}

}  // namespace
}  // namespace tavro
