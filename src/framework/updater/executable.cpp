/*
 * Decides whether a downloaded program fits this machine by comparing two ELF headers. read_head()
 * decodes the few fields that matter, and check_executable() wants the download to match the
 * running executable in word size, byte order and machine, so no list of supported processors has
 * to be kept here.
 */
#include "framework/updater/executable.h"

#include <optional>
#include <string>

namespace tavro::fw::update {

namespace {

// The fields of an ELF file header that decide whether it runs here.
struct ElfHead {
  std::uint8_t word_size = 0;   // 1: 32-bit, 2: 64-bit
  std::uint8_t byte_order = 0;  // 1: little-endian, 2: big-endian
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
  std::uint64_t entry = 0;
};

constexpr std::uint16_t kExecutable = 2;    // ET_EXEC
constexpr std::uint16_t kSharedObject = 3;  // ET_DYN, also a position-independent program
constexpr std::size_t kHeadSize32 = 52;
constexpr std::size_t kHeadSize64 = 64;

std::optional<ElfHead> read_head(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeadSize32 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' ||
      bytes[3] != 'F') {
    return std::nullopt;
  }
  ElfHead head;
  head.word_size = bytes[4];
  head.byte_order = bytes[5];
  if ((head.word_size != 1 && head.word_size != 2) ||
      (head.byte_order != 1 && head.byte_order != 2) || bytes[6] != 1) {
    return std::nullopt;
  }
  // The test above only covers the 52 bytes of a 32-bit header; a 64-bit one is complete at 64.
  if (head.word_size == 2 && bytes.size() < kHeadSize64) return std::nullopt;
  // Reads from the most significant byte down, whichever end that is: a little-endian 3E 00 at
  // offset 18 is taken as 00, then 3E, giving 0x3E.
  const auto number = [&](std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t at = head.byte_order == 1 ? offset + width - 1 - i : offset + i;
      value = (value << 8) | bytes[at];
    }
    return value;
  };
  head.type = static_cast<std::uint16_t>(number(16, 2));
  head.machine = static_cast<std::uint16_t>(number(18, 2));
  // The entry address starts at 24 in both classes; only its width differs.
  head.entry = number(24, head.word_size == 2 ? 8 : 4);
  return head;
}

}  // namespace

Result<void> check_executable(std::span<const std::uint8_t> bytes,
                              std::span<const std::uint8_t> reference) {
  const auto invalid = [] { return fail("invalid updater binary format"); };
  const std::optional<ElfHead> head = read_head(bytes);
  const std::optional<ElfHead> ours = read_head(reference);
  // An unreadable reference fails too, as there is nothing to compare with.
  if (!head || !ours) return invalid();
  if (head->word_size != ours->word_size || head->byte_order != ours->byte_order ||
      head->machine != ours->machine) {
    return invalid();
  }
  // A library is a shared object too, but it has no place to start from.
  if ((head->type != kExecutable && head->type != kSharedObject) || head->entry == 0) {
    return invalid();
  }
  return {};
}

}  // namespace tavro::fw::update
