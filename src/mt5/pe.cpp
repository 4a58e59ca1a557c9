/*
 * Reads the headers of a Windows PE file from its first 64 KiB and answers two questions about it.
 * readPE checks the MZ and PE signatures, then collects every section header and the resource
 * entry of the data directory. whole compares the file's length with the end of the last section's
 * raw data. terminalBuild maps the resource address to a file offset through the section that
 * holds it, reads up to 64 MiB there, and takes the build from the first 4-aligned fixed file info
 * signature. Each function opens the file itself and keeps no state between calls.
 */
#include "mt5/pe.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

namespace kvn::mt5 {
namespace {

// readPE rejects a file whose section table lies past this prefix, since it reads nothing else.
constexpr std::size_t kHeadBytes = 64 * 1024;
constexpr std::uint32_t kMaxSections = 96;
constexpr std::uint32_t kMaxResource = 64 * 1024 * 1024;

// Little-endian read, so bytes 78 56 34 12 give 0x12345678; the caller must make sure at + 4 is
// within b.
std::uint32_t u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

// On a short read, out is shrunk to the bytes actually read and false is returned; clear() resets
// eof/fail left by an earlier read, without which seekg would fail.
bool readAt(std::ifstream& in, std::uint64_t off, std::size_t n, std::string* out) {
  out->assign(n, '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(off));
  in.read(out->data(), static_cast<std::streamsize>(n));
  out->resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out->size() == n;
}

Error notPE(const std::filesystem::path& p) {
  return Errorf("%s is not a Windows program", p.string());
}

}  // namespace

// Zero when there are no sections or every section has empty raw data.
std::uint64_t PEHeaders::RawEnd() const {
  std::uint64_t end = 0;
  for (const auto& s : sections) {
    end = std::max<std::uint64_t>(end, std::uint64_t{s.raw_offset} + s.raw_size);
  }
  return end;
}

Result<PEHeaders> readPE(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: cannot read", path.string());
  std::string head;
  // The result is ignored on purpose: a short file yields a shorter head, and the size checks
  // below reject it.
  readAt(in, 0, kHeadBytes, &head);
  if (head.size() < 64 || head[0] != 'M' || head[1] != 'Z') return notPE(path);
  // Offset 0x3C of the DOS header holds the file offset of the PE signature; the 64-bit sum below
  // keeps a huge value from wrapping.
  const std::uint32_t pe = u32(head, 0x3C);
  // 24 bytes cover the 4-byte signature and the 20-byte COFF file header.
  if (std::uint64_t{pe} + 24 > head.size() || head.compare(pe, 4, std::string("PE\0\0", 4)) != 0) {
    return notPE(path);
  }
  // In the COFF header, offset 6 holds the section count and offset 20 the optional header's size;
  // section headers are 40 bytes each.
  const std::uint16_t nsections = u16(head, pe + 6);
  const std::uint16_t opt_size = u16(head, pe + 20);
  const std::size_t opt = pe + 24;
  const std::size_t table = opt + opt_size;
  // For example, 5 sections with the table at 0x178 need head to reach 0x178 + 200 bytes.
  if (nsections > kMaxSections || table + std::size_t{nsections} * 40 > head.size()) {
    return notPE(path);
  }
  PEHeaders h;
  // The resource directory is data directory 2: its place depends on PE32 / PE32+.
  if (opt_size >= 2) {
    const std::uint16_t magic = u16(head, opt);
    // Magic 0x20B marks PE32+, whose data directories start 16 bytes later than PE32's; entries
    // are 8 bytes each, so the resource entry (index 2) sits at +16.
    const std::size_t dirs = magic == 0x20B ? opt + 112 : opt + 96;
    // The first three entries must fit inside the declared optional header; table was already
    // checked against head.size().
    if (dirs + 3 * 8 <= table) {
      h.resource_rva = u32(head, dirs + 16);
      h.resource_size = u32(head, dirs + 20);
    }
  }
  for (std::uint16_t i = 0; i < nsections; ++i) {
    const std::size_t s = table + std::size_t{i} * 40;
    // Header fields are VirtualSize at 8, VirtualAddress at 12, SizeOfRawData at 16 and
    // PointerToRawData at 20, reordered here to match PESection.
    h.sections.push_back(
        PESection{u32(head, s + 12), u32(head, s + 8), u32(head, s + 20), u32(head, s + 16)});
  }
  return h;
}

bool whole(const std::filesystem::path& path) {
  auto h = readPE(path);
  if (!h.ok()) return false;
  const std::uint64_t end = h->RawEnd();
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // end > 0 makes a file without any section raw data count as not whole.
  return !ec && end > 0 && size >= end;
}

int terminalBuild(const std::filesystem::path& path) {
  auto h = readPE(path);
  if (!h.ok() || h->resource_rva == 0 || h->resource_size == 0) return 0;
  for (const auto& s : h->sections) {
    // The larger of the virtual and raw sizes decides whether the resource address falls in this
    // section.
    const std::uint32_t span = std::max(s.virtual_size, s.raw_size);
    if (h->resource_rva < s.virtual_address || h->resource_rva >= s.virtual_address + span)
      continue;
    // Example: section address 0x5000, raw offset 0x3000 and resource address 0x5100 give file
    // offset 0x3100.
    const std::uint64_t off = std::uint64_t{s.raw_offset} + (h->resource_rva - s.virtual_address);
    // A shorter read is still searched.
    const std::uint32_t n = std::min(h->resource_size, kMaxResource);
    std::ifstream in(path, std::ios::binary);
    std::string res;
    readAt(in, off, n, &res);
    // VS_FIXEDFILEINFO begins with the signature FEEF04BD, then the structure version, the
    // file version's more and less significant words.
    static const std::string kSig("\xBD\x04\xEF\xFE", 4);
    // The match must be 4-aligned and have 16 bytes: signature, structure version, then the more
    // and less significant version words; a less significant word of 0x00050FA0 gives build 4000.
    for (std::size_t at = res.find(kSig); at != std::string::npos; at = res.find(kSig, at + 1)) {
      if (at % 4 != 0 || at + 16 > res.size()) continue;
      return static_cast<int>(u32(res, at + 12) & 0xFFFF);
    }
    // Only the first section holding the resource address is searched.
    return 0;
  }
  return 0;
}

}  // namespace kvn::mt5
