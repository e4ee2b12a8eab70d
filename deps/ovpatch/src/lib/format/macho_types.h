#pragma once

#include <cstdint>

#include "field.h"
#include "patchstatus.h"

// Offsets and constants of the Mach-O layout that the Mach-O disassembler and
// the universal-file reader use. Thin files are read little-endian (x86 only);
// the universal (fat) header is big-endian.
namespace ovpatch {
namespace macho {

constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCpuTypeX86 = 7;
constexpr uint32_t kCpuTypeX86_64 = 0x01000007;

// mach_header / mach_header_64.
constexpr uint32_t kHeaderMinSize = 32;
constexpr uint32_t kHeaderSize32 = 28;
constexpr uint32_t kHeaderSize64 = 32;
constexpr uint32_t kHeaderMagic = 0;     // u32
constexpr uint32_t kHeaderCpuType = 4;   // u32
constexpr uint32_t kHeaderFileType = 12; // u32
constexpr uint32_t kHeaderNcmds = 16;    // u32

// Accepted file types: MH_EXECUTE (2), MH_PRELOAD (5), MH_DYLIB (6) and
// MH_BUNDLE (8), as a bit mask over values up to 8. MH_OBJECT is 1.
constexpr uint32_t kFileTypeObject = 1;
constexpr uint32_t kFileTypeExecute = 2;
constexpr uint32_t kFileTypeDylib = 6;
constexpr uint32_t kAcceptedFileTypes = 0x164;
constexpr uint32_t kMaxAcceptedFileType = 8;

// Load command header: cmd u32, cmdsize u32.
constexpr uint32_t kLoadCommandHeaderSize = 8;
constexpr uint32_t kLoadCommandCmd = 0;
constexpr uint32_t kLoadCommandSize = 4;
constexpr uint32_t kLcSegment = 0x1;
constexpr uint32_t kLcSegment64 = 0x19;

// segment_command or segment_command_64, and the section records after it,
// for one width. The two differ only in these offsets and widths.
struct SegmentLayout
{
    uint32_t command;        // LC_SEGMENT or LC_SEGMENT_64
    const char *unsupported; // failure reasons: in a file of the other width,
    const char *malformed;   // shorter than its fixed part
    ExecutableType kind;     // the only kind of file that may hold it
    uint32_t commandSize;    // segment command without its sections
    uint32_t sectionSize;    // one section record
    bool skipsSectionless;   // a segment without sections is not recorded
    Field vmaddr, vmsize, fileoff, filesize, nsects; // segment command
    Field sectAddr, sectSize, sectOffset, sectFlags; // section record
};

// clang-format off
// 64-bit segments without sections (the zero page, the link-edit data) carry
// no code and stay out of the program and of its length; 32-bit ones count.
constexpr SegmentLayout kSegment32 = {
    kLcSegment, "LC_SEGMENT not supported", "bad LC_SEGMENT", EXE_MACHO_X86, 56, 68, false,
    // vmaddr  vmsize    fileoff   filesize  nsects
    {24, 4},   {28, 4},  {32, 4},  {36, 4},  {48, 4},
    // addr    size      offset    flags
    {32, 4},   {36, 4},  {40, 4},  {56, 4},
};
constexpr SegmentLayout kSegment64 = {
    kLcSegment64, "LC_SEGMENT_64 not supported", "bad LC_SEGMENT_64", EXE_MACHO_X64, 72, 80, true,
    // vmaddr  vmsize    fileoff   filesize  nsects
    {24, 8},   {32, 8},  {40, 8},  {48, 8},  {64, 4},
    // addr    size      offset    flags
    {32, 8},   {40, 8},  {48, 4},  {64, 4},
};
// clang-format on

// A code section holds only instructions (S_ATTR_PURE_INSTRUCTIONS) and is of
// the regular type (section type 0 in the low byte).
constexpr uint32_t kCodeSectionMask = 0x800000FF;
constexpr uint32_t kCodeSectionValue = 0x80000000;

// Universal (fat) files: big-endian header {magic, nfat_arch}, then one
// record per slice: fat_arch {cputype, cpusubtype, offset, size, align} of
// u32, or fat_arch_64 {cputype, cpusubtype, offset u64, size u64, align,
// reserved}.
constexpr uint32_t kFatMagic = 0xCAFEBABE;
constexpr uint32_t kFatMagic64 = 0xCAFEBABF;
constexpr uint32_t kFatHeaderSize = 8;
constexpr uint32_t kFatArchSize = 20;
constexpr uint32_t kFatArch64Size = 32;
// Java class files share the 0xCAFEBABE magic; their second word (the class
// file version) is at least 45, far above any real slice count.
constexpr uint32_t kFatMaxSlices = 30;

} // namespace macho
} // namespace ovpatch
