// What terminal management reads of a Windows program file (Portable Executable): its
// section headers, to tell a whole copy from a cut-off one, and the fixed file version of
// its version resource, whose fourth number is MetaTrader's build.
//
// Reads only the headers and the resource section; never the whole program. Stateless.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.h"

namespace kvn::mt5 {

struct PESection {
  std::uint32_t virtual_address = 0, virtual_size = 0;
  std::uint32_t raw_offset = 0, raw_size = 0;
};

struct PEHeaders {
  std::vector<PESection> sections;
  std::uint32_t resource_rva = 0, resource_size = 0;
  // The end of the last section's raw data (largest raw offset + raw size).
  std::uint64_t RawEnd() const;
};

// The section headers of a PE file; an error when the file is no PE file (at most 96
// sections are read).
Result<PEHeaders> readPE(const std::filesystem::path& path);

// The file is a PE file at least as long as the end of its last section's raw data (which
// must be above 0).
bool whole(const std::filesystem::path& path);

// The fourth number of the fixed file version (the low 16 bits of its less significant
// word); 0 without a version resource or when the file cannot be read.
int terminalBuild(const std::filesystem::path& path);

}  // namespace kvn::mt5
