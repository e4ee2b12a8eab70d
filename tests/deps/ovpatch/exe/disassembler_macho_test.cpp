/*
 * Tests the Mach-O disassembler on hand-built images and stored fixtures. It covers header
 * validation with its exact failure messages, segment rebasing and the detected file length, RVA
 * to file offset mapping, the rel32 branch scan, and the listing of universal (fat) file slices.
 * segmentCommand and buildMacho lay out load commands and a header. MachoImage keeps its commands
 * as separate editable values, so a test can alter one before build() packs them into a
 * 0x1140-byte file with the code bytes at 0x400. checkHeader wraps CheckHeader so that each
 * outcome compares as one string.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disassembled_program.h"
#include "disassembler.h"
#include "disassembler_macho.h"
#include "enginetest.h"

using namespace ovpatch;
using namespace enginetest;

namespace {

// Values written into one section record; every field not listed here stays zero in the built
// bytes.
struct MachoSectionSpec
{
    uint64_t addr;
    uint64_t size;
    uint32_t offset;
    uint32_t flags;
};

// Section flags that make a section count as code; the "no code section" case below shows that
// cutting them down to 0x400 is enough for the section to be no longer taken as code.
constexpr uint32_t kCode = 0x80000400;

// One segment command of either width with its sections.
Bytes segmentCommand(bool is64, uint64_t vmaddr, uint64_t vmsize, uint64_t fileoff,
                     uint64_t filesize, const std::vector<MachoSectionSpec> &sections)
{
    // Record sizes follow the Mach-O layout: a 64-bit segment command is 72 bytes with 80-byte
    // sections, a 32-bit one 56 bytes with 68-byte sections, so one 64-bit section gives cmdsize
    // 72 + 80 = 152.
    const uint32_t head = is64 ? 72 : 56;
    const uint32_t each = is64 ? 80 : 68;
    Bytes c(head + each * sections.size(), 0);
    // 0x19 is LC_SEGMENT_64 and 0x1 LC_SEGMENT; cmdsize covers the command and all of its section
    // records.
    put32(&c, 0, is64 ? 0x19 : 0x1);
    put32(&c, 4, static_cast<uint32_t>(c.size()));
    if (is64) {
        // Segment names stay zero; vmaddr, vmsize, fileoff and filesize start at offset 24, and
        // nsects sits at 64 in 64-bit commands or 48 in 32-bit ones.
        put64(&c, 24, vmaddr);
        put64(&c, 32, vmsize);
        put64(&c, 40, fileoff);
        put64(&c, 48, filesize);
        put32(&c, 64, static_cast<uint32_t>(sections.size()));
    } else {
        put32(&c, 24, static_cast<uint32_t>(vmaddr));
        put32(&c, 28, static_cast<uint32_t>(vmsize));
        put32(&c, 32, static_cast<uint32_t>(fileoff));
        put32(&c, 36, static_cast<uint32_t>(filesize));
        put32(&c, 48, static_cast<uint32_t>(sections.size()));
    }
    for (size_t i = 0; i < sections.size(); ++i) {
        const size_t s = head + each * i;
        if (is64) {
            // In each section record addr is at 32 and flags at 64 (64-bit) or 56 (32-bit); the
            // 32-bit branch truncates addr and size to their low 32 bits.
            put64(&c, s + 32, sections[i].addr);
            put64(&c, s + 40, sections[i].size);
            put32(&c, s + 48, sections[i].offset);
            put32(&c, s + 64, sections[i].flags);
        } else {
            put32(&c, s + 32, static_cast<uint32_t>(sections[i].addr));
            put32(&c, s + 36, static_cast<uint32_t>(sections[i].size));
            put32(&c, s + 40, sections[i].offset);
            put32(&c, s + 56, sections[i].flags);
        }
    }
    return c;
}

// Header, load commands and file contents; the contents are placed at their
// absolute offsets.
Bytes buildMacho(bool is64, uint32_t filetype, const std::vector<Bytes> &commands, size_t fileSize)
{
    Bytes b(fileSize, 0);
    // Magic, cputype (x86-64 or x86), cpusubtype 3, filetype and ncmds; load commands begin right
    // after the header, which is 32 bytes in 64-bit files and 28 in 32-bit ones.
    put32(&b, 0, is64 ? 0xFEEDFACF : 0xFEEDFACE);
    put32(&b, 4, is64 ? 0x01000007 : 7);
    put32(&b, 8, 3);
    put32(&b, 12, filetype);
    put32(&b, 16, static_cast<uint32_t>(commands.size()));
    size_t at = is64 ? 32 : 28;
    uint32_t total = 0;
    for (const Bytes &c : commands) {
        putBytes(&b, at, c);
        at += c.size();
        total += static_cast<uint32_t>(c.size());
    }
    // sizeofcmds sums the real byte sizes of the commands, so a test that rewrites a command's
    // cmdsize field does not change this total.
    put32(&b, 20, total);
    return b;
}

// A zero page, __TEXT [file 0, 0x1000) with a 0x40-byte code section at 0x400
// and __DATA [file 0x1000, 0x1100) two pages further up; 0x40 bytes of
// trailing data follow. Virtual layout (RVAs): __TEXT at 0, __DATA at 0x2000.
struct MachoImage
{
    bool is64;
    uint64_t base;
    std::vector<Bytes> commands;
    // Code section contents, 0x40 bytes of 0x90 by default; tests write instructions here before
    // build().
    Bytes text = Bytes(0x40, 0x90);

    // The 64-bit base puts __TEXT 4 GiB up, above a 4 GiB zero page; the 32-bit one puts it at
    // 0x1000.
    explicit MachoImage(bool wide) : is64(wide), base(wide ? 0x100000000ull : 0x1000)
    {
        // The zero page spans [0, base) with no file data and no sections. In 64-bit files
        // rebasing subtracts base, giving __TEXT RVA 0 and __DATA 0x2000. In 32-bit files the
        // later tests expect the RVAs to stay the vmaddrs, 0x1000 and 0x3000.
        commands.push_back(segmentCommand(is64, 0, base, 0, 0, {}));
        // __TEXT maps file [0, 0x1000), so the header and the code section at file 0x400 lie in
        // one segment.
        commands.push_back(
            segmentCommand(is64, base, 0x2000, 0, 0x1000, {{base + 0x400, 0x40, 0x400, kCode}}));
        // __DATA has vmsize 0x1000 but maps only 0x100 file bytes, so its RVAs past the first
        // 0x100 have no file offset.
        commands.push_back(segmentCommand(is64, base + 0x2000, 0x1000, 0x1000, 0x100,
                                          {{base + 0x2000, 0x100, 0x1000, 0}}));
    }

    Bytes build(uint32_t filetype = 2) const
    {
        // 0x1140 is the end of __DATA's file data (0x1100) plus 0x40 trailing bytes that belong to
        // no segment; the code bytes are copied in after the commands are laid out.
        Bytes b = buildMacho(is64, filetype, commands, 0x1140);
        putBytes(&b, 0x400, text);
        return b;
    }
};

std::string checkHeader(const Bytes &b)
{
    // Requires failure_reason to be null exactly when the header is accepted, so each case
    // compares as a single string.
    DisassemblerMacho d(b.data(), b.size());
    const bool ok = d.CheckHeader();
    EXPECT_EQ(ok, d.failure_reason() == nullptr);
    return ok ? "accepted" : d.failure_reason();
}

} // namespace

TEST(DisassemblerMachoTest, FixturesDetectAndRoundTripExactly)
{
    const struct
    {
        const char *file;
        ExecutableType kind;
        size_t length; // the largest segment end; 0 = the whole file
    } cases[] = {
        // 32-bit files keep every segment, link-edit data included.
        {"macho/gen_x86_v1", EXE_MACHO_X86, 0},
        {"macho/gen_x86_v2", EXE_MACHO_X86, 0},
        // 64-bit files leave section-less segments (link-edit) outside.
        {"macho/gen_x64_v1", EXE_MACHO_X64, 0x2000},
        {"macho/gen_x64_v2", EXE_MACHO_X64, 0x2000},
        {"macho/linked_x64_v1", EXE_MACHO_X64, 0x1000},
        {"macho/linked_x64_v2", EXE_MACHO_X64, 0x1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes data = readTestData(c.file);
        std::unique_ptr<DisassembledProgram> program;
        // A zero length in the table means the detected length must be the whole file.
        ASSERT_TRUE(
            detectsAndRoundTrips(data, c.kind, c.length ? c.length : data.size(), &program));
        // Every Mach-O fixture must report image base 0 and no abs32 labels, so all its labels
        // come from the branch scan.
        EXPECT_EQ(program->image_base(), 0u);
        EXPECT_TRUE(program->abs32_labels().empty());
        EXPECT_GT(program->rel32_labels().size(), 5u);
    }
}

TEST(DisassemblerMachoTest, HeaderChecksRejectWithTheirMessage)
{
    using Edit = std::function<void(MachoImage *, Bytes *)>;
    // Worked numbers for the 64-bit image: a code section size of 0x1C01 at 72 + 40 ends at 0x400
    // + 0x1C01 = 0x2001, one byte past the 0x2000 __TEXT vmsize; nsects 2 needs 72 + 2 × 80 = 232
    // bytes, but cmdsize stays 152; a __DATA filesize of 0x1000 from fileoff 0x1000 ends at
    // 0x2000, past the 0x1140-byte file.
    const struct
    {
        const char *what;
        bool is64;
        Edit edit;
        const char *message;
    } cases[] = {
        {"valid 64-bit, zero page of 4 GiB", true, [](MachoImage *, Bytes *) {}, "accepted"},
        {"valid 32-bit", false, [](MachoImage *, Bytes *) {}, "accepted"},
        {"31 bytes", true, [](MachoImage *, Bytes *b) { b->resize(31); }, "Too small"},
        {"magic", true, [](MachoImage *, Bytes *b) { put32(b, 0, 0xCEFAEDFE); },
         "Unknown magic type"},
        {"64-bit with x86 cpu", true, [](MachoImage *, Bytes *b) { put32(b, 4, 7); },
         "unsupported cpu type"},
        {"32-bit with arm cpu", false, [](MachoImage *, Bytes *b) { put32(b, 4, 12); },
         "unsupported cpu type"},
        {"object file", true, [](MachoImage *, Bytes *b) { put32(b, 12, 1); },
         "Unsupported filetype in header"},
        {"filetype 9", false, [](MachoImage *, Bytes *b) { put32(b, 12, 9); },
         "Unsupported filetype in header"},
        {"dylib", true, [](MachoImage *, Bytes *b) { put32(b, 12, 6); }, "accepted"},
        {"LC_SEGMENT in 64-bit file", true,
         [](MachoImage *m, Bytes *) {
             // A 32-bit segment command replaces the zero page, so the first command has the wrong
             // width for a 64-bit file.
             m->commands[0] = segmentCommand(false, 0, 0x1000, 0, 0, {});
         },
         "LC_SEGMENT not supported"},
        {"LC_SEGMENT_64 in 32-bit file", false,
         [](MachoImage *m, Bytes *) { m->commands[0] = segmentCommand(true, 0, 0x1000, 0, 0, {}); },
         "LC_SEGMENT_64 not supported"},
        {"short LC_SEGMENT_64", true, [](MachoImage *m, Bytes *) { put32(&m->commands[0], 4, 64); },
         "bad LC_SEGMENT_64"},
        {"short LC_SEGMENT", false, [](MachoImage *m, Bytes *) { put32(&m->commands[0], 4, 48); },
         "bad LC_SEGMENT"},
        {"ncmds past the commands", true, [](MachoImage *, Bytes *b) { put32(b, 16, 1000); },
         "file to small in load commands"},
        {"cmdsize past end", true,
         [](MachoImage *m, Bytes *) { put32(&m->commands[2], 4, 0x10000); },
         "file to small in load commands"},
        {"cmdsize 0", false, [](MachoImage *m, Bytes *) { put32(&m->commands[0], 4, 0); },
         "file to small in load commands"},
        {"segment beyond file", true,
         [](MachoImage *m, Bytes *) { put64(&m->commands[2], 48, 0x1000); }, "segment too large"},
        {"sections beyond command", true,
         [](MachoImage *m, Bytes *) { put32(&m->commands[1], 64, 2); }, "sections too small"},
        {"code section past segment", true,
         [](MachoImage *m, Bytes *) { put64(&m->commands[1], 72 + 40, 0x1C01); },
         "section larger than segment"},
        {"code section below segment", false,
         [](MachoImage *m, Bytes *) { put32(&m->commands[1], 56 + 32, 0x800); },
         "section larger than segment"},
        {"code bytes past segment data", false,
         [](MachoImage *m, Bytes *) { put32(&m->commands[1], 56 + 40, 0x10F0); },
         "section larger than segment"},
        {"64-bit segment of 4 GiB with sections", true,
         [](MachoImage *m, Bytes *) { put64(&m->commands[1], 32, 0x100000000ull); }, "overflow"},
        {"code section of 4 GiB", true,
         [](MachoImage *m, Bytes *) { put64(&m->commands[1], 72 + 40, 0x100000000ull); },
         "overflow"},
        {"rebased end beyond 32 bits", false,
         [](MachoImage *m, Bytes *) { put32(&m->commands[2], 24, 0xFFFFF800); }, "overflow"},
        {"no code section", true,
         [](MachoImage *m, Bytes *) { put32(&m->commands[1], 72 + 64, 0x400); },
         "Resource-only executables are not yet supported"},
    };
    // Worked numbers for the 32-bit image: a section addr of 0x800 starts below __TEXT at 0x1000;
    // a section offset of 0x10F0 ends at 0x1130, past the 0x1000 bytes __TEXT maps; __DATA at
    // vmaddr 0xFFFFF800 with vmsize 0x1000 ends at 0x100000800, beyond 32 bits.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MachoImage image(c.is64);
        Bytes unused;
        // The first call changes the commands before they are built; edits aimed at the file bytes
        // land in the throwaway buffer.
        c.edit(&image, &unused);
        Bytes b = image.build();
        // Edits of the file's own header apply after it is laid out.
        c.edit(&image, &b);
        EXPECT_EQ(checkHeader(b), c.message);
    }
}

TEST(DisassemblerMachoTest, SegmentsAreRebasedAndLengthEndsAtTheLastSegment)
{
    const Bytes b = MachoImage(true).build();
    DisassemblerMacho d(b.data(), b.size());
    ASSERT_TRUE(d.CheckHeader());
    EXPECT_EQ(d.kind(), EXE_MACHO_X64);
    ASSERT_EQ(d.segments().size(), 2u); // the zero page is not recorded
    EXPECT_EQ(d.segments()[0].vmaddr, 0u);
    EXPECT_EQ(d.segments()[1].vmaddr, 0x2000u);
    ASSERT_EQ(d.code_sections().size(), 1u);
    EXPECT_EQ(d.code_sections()[0].addr, 0x400u);
    // 0x1100 is __DATA's fileoff plus filesize; the 0x40 trailing bytes fall outside the length.
    EXPECT_EQ(d.length(), 0x1100u);

    // __TEXT starts at RVA 0 and file offset 0, so the two coincide; __DATA RVA 0x2010 maps to
    // 0x1000 + 0x10.
    EXPECT_EQ(d.RVAToFileOffset(0x410), 0x410u);
    EXPECT_EQ(d.RVAToFileOffset(0x2010), 0x1010u);
    EXPECT_EQ(d.RVAToFileOffset(0x2200), DisassemblerMacho::kNoFileOffset); // beyond filesize
    // The capture is attached after the 0x2200 lookup, so only the lookup of 0x5000, which lies in
    // no segment, must log.
    orvlog::Attached<LogCapture> log;
    EXPECT_EQ(d.RVAToFileOffset(0x5000), DisassemblerMacho::kNoFileOffset);
    EXPECT_TRUE(log.contains("RVAToFileOffset reached invalid point"));

    const Bytes b32 = MachoImage(false).build();
    DisassemblerMacho d32(b32.data(), b32.size());
    ASSERT_TRUE(d32.CheckHeader());
    EXPECT_EQ(d32.kind(), EXE_MACHO_X86);
    EXPECT_EQ(d32.segments().size(), 3u); // 32-bit files record the zero page
    EXPECT_EQ(d32.segments()[1].vmaddr, 0x1000u);
}

// Unlike PE, a branch into another segment is a field; only targets outside
// every segment are refused. 32-bit files know no RIP-relative forms.
TEST(DisassemblerMachoTest, Rel32ScanAcceptsTargetsInAnySegment)
{
    for (bool is64 : {false, true}) {
        SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
        MachoImage image(is64);
        const uint32_t text = is64 ? 0x400 : 0x1400;  // RVA of the code section
        const uint32_t data = is64 ? 0x2000 : 0x3000; // RVA of __DATA
        Bytes &t = image.text;
        // Writes an opcode and a displacement measured from the instruction's end. For example, E8
        // at offset 0 in the 64-bit image ends at 0x400 + 5 = 0x405, gets displacement 0x2008 -
        // 0x405 = 0x1C03, and has its field at 0x401.
        auto put = [&](size_t at, Bytes opcode, uint32_t target) {
            const uint32_t end = text + static_cast<uint32_t>(at + opcode.size()) + 4;
            opcode.insert(opcode.end(), {0, 0, 0, 0});
            putBytes(&t, at, opcode);
            put32(&t, at + opcode.size() - 4, target - end);
        };
        put(0x00, {0xE8}, data + 8);         // call into __DATA: a field
        put(0x05, {0xE9}, 0x7FFF0000);       // outside every segment: not one
        put(0x10, {0x0F, 0x84}, text);       // je back to the start: a field
        put(0x16, {0xFF, 0x15}, data);       // call [rip+disp]: 64-bit only
        put(0x1C, {0x48, 0x8B, 0x05}, data); // mov rax,[rip+disp]: 64-bit only
        const Bytes b = image.build();

        DisassemblerMacho d(b.data(), b.size());
        ASSERT_TRUE(d.CheckHeader());
        d.ParseRel32Locations();
        // Each expected location is the first byte after an opcode; the E9 at 0x05 is absent
        // because 0x7FFF0000 lies in no segment.
        std::vector<uint32_t> expected = {text + 1, text + 0x12};
        if (is64) {
            expected.push_back(text + 0x18);
            expected.push_back(text + 0x1F);
        }
        EXPECT_EQ(toVector(d.rel32_locations()), expected);

        std::unique_ptr<DisassembledProgram> program;
        ASSERT_EQ(ParseExecutable(b.data(), b.size(), &program), PS_OK);
        // The call's target inside __DATA must become a rel32 label even though it lies in a
        // different segment from the call.
        EXPECT_EQ(program->rel32_labels().count(data + 8), 1u);
        Bytes assembled;
        ASSERT_TRUE(roundTrip(b, &assembled));
        // Assembly yields only the detected length, so it is compared with the first 0x1100 bytes.
        EXPECT_TRUE(assembled == Bytes(b.begin(), b.begin() + 0x1100));
    }
}

// An empty code section must not stop the walk.
TEST(DisassemblerMachoTest, EmptyCodeSectionIsWalkedOnce)
{
    MachoImage image(true);
    // A zero-size code section at 0x400 comes first in the same segment, ahead of the real
    // 0x40-byte one; the round trip must still reproduce the bytes.
    image.commands[1] = segmentCommand(
        true, image.base, 0x2000, 0, 0x1000,
        {{image.base + 0x400, 0, 0x400, kCode}, {image.base + 0x400, 0x40, 0x400, kCode}});
    const Bytes b = image.build();
    Bytes assembled;
    ASSERT_TRUE(roundTrip(b, &assembled));
    EXPECT_TRUE(assembled == Bytes(b.begin(), b.begin() + 0x1100));
}

TEST(DisassemblerMachoTest, UniversalFileListsItsSlices)
{
    const Bytes fat = readTestData("macho/universal");
    std::vector<MachoSlice> slices;
    ASSERT_TRUE(ListUniversalMachoSlices(fat.data(), fat.size(), &slices));
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[0].cputype, 7u);
    EXPECT_EQ(slices[1].cputype, 0x01000007u);
    const Bytes thin[] = {readTestData("macho/gen_x86_v1"), readTestData("macho/gen_x64_v1")};
    const ExecutableType kinds[] = {EXE_MACHO_X86, EXE_MACHO_X64};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Each slice starts on a 0x1000 boundary and is byte for byte the matching thin fixture.
        EXPECT_EQ(slices[i].offset % 0x1000, 0u);
        ASSERT_EQ(slices[i].size, thin[i].size());
        const Bytes slice(fat.begin() + static_cast<long>(slices[i].offset),
                          fat.begin() + static_cast<long>(slices[i].offset + slices[i].size));
        EXPECT_TRUE(slice == thin[i]);
        ExecutableType kind = EXE_UNKNOWN;
        size_t length = 0;
        ASSERT_EQ(DetectExecutableKind(slice.data(), slice.size(), &kind, &length), PS_OK);
        EXPECT_EQ(kind, kinds[i]);
    }
    // The fat file as a whole is not an executable of its own.
    ExecutableType kind = EXE_UNKNOWN;
    size_t length = 0;
    EXPECT_EQ(DetectExecutableKind(fat.data(), fat.size(), &kind, &length), PS_NOT_EXECUTABLE);

    const struct
    {
        const char *what;
        Bytes bytes;
    } rejected[] = {
        {"truncated slice",
         Bytes(fat.begin(),
               fat.begin() + static_cast<long>(slices[1].offset + slices[1].size - 1))},
        {"truncated table", Bytes(fat.begin(), fat.begin() + 20)},
        {"java class file", {0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x34, 0, 0, 0, 0}},
        {"no slices", {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0}},
        {"thin file", readTestData("macho/gen_x64_v1")},
        {"empty", {}},
    };
    for (const auto &r : rejected) {
        SCOPED_TRACE(r.what);
        // One entry is placed in slices first, so the check below proves that a failed call
        // empties the list.
        slices.assign(1, MachoSlice());
        EXPECT_FALSE(ListUniversalMachoSlices(r.bytes.data(), r.bytes.size(), &slices));
        EXPECT_TRUE(slices.empty());
    }

    // 64-bit slice records.
    Bytes fat64 = {0xCA, 0xFE, 0xBA, 0xBF, 0, 0, 0, 1};
    // A 64-bit fat record is 32 bytes of big-endian fields with cputype at 0, offset at 8 and size
    // at 16; setting their last bytes gives cputype 7, offset 0x40 and size 0x10.
    Bytes record(32, 0);
    record[3] = 7;
    record[15] = 0x40; // offset 0x40
    record[23] = 0x10; // size 0x10
    fat64.insert(fat64.end(), record.begin(), record.end());
    // 0x50 = 0x40 + 0x10 is the exact end of the slice; at 0x4F the slice runs one byte past the
    // file and must be refused.
    fat64.resize(0x50, 0);
    ASSERT_TRUE(ListUniversalMachoSlices(fat64.data(), fat64.size(), &slices));
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].offset, 0x40u);
    EXPECT_EQ(slices[0].size, 0x10u);
    fat64.resize(0x4F);
    EXPECT_FALSE(ListUniversalMachoSlices(fat64.data(), fat64.size(), &slices));
}

TEST(DisassemblerMachoTest, TruncatedAndCorruptedFilesFailCleanly)
{
    uint32_t seed = 11;
    for (const char *file : {"macho/gen_x86_v1", "macho/gen_x64_v1", "macho/linked_x64_v1"})
        abuse(readTestData(file), seed++);
    abuse(MachoImage(false).build(), seed++);
    abuse(MachoImage(true).build(), seed++);
    // Header and every load command of the small images.
    sweepHeaderWords(MachoImage(false).build(), 0, 0x1A0);
    sweepHeaderWords(MachoImage(true).build(), 0, 0x1A0);
    const Bytes fat = readTestData("macho/universal");
    Xorshift random(seed);
    std::vector<MachoSlice> slices;
    // Each round changes one byte in [8, 48) of the fat file's first 64 bytes, then cuts the copy
    // to fewer than 64 bytes; whenever listing succeeds, each slice it reports must end inside
    // what remains.
    for (int round = 0; round < 200; ++round) {
        Bytes bytes(fat.begin(), fat.begin() + 64);
        bytes[8 + random.next() % 40] = static_cast<uint8_t>(random.next());
        bytes.resize(random.next() % 64);
        if (ListUniversalMachoSlices(bytes.data(), bytes.size(), &slices)) {
            for (const MachoSlice &s : slices)
                EXPECT_LE(s.offset + s.size, bytes.size());
        }
    }
}
