/*
 * Packs real executables both plainly and with disassembly, and checks that they unpack to the
 * input's exact bytes. It reads back each header's directive and, for the disassembled package,
 * the decoded stream group. A non-executable input must come out as a plain package without a
 * fallback warning. The failure test decodes a disassembled package and replaces one stream of its
 * group. It re-encodes the result under the original header and checks that unpacking fails with a
 * given log line and creates no output file.
 */
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "enginetest.h"
#include "package.h"
#include "streams.h"

using namespace ovpatch;
using namespace enginetest;

namespace {

// Builds a path in gtest's temporary directory. The process id keeps parallel runs of this binary
// from writing the same scratch files.
std::string scratch(const std::string &name)
{
    return ::testing::TempDir() + "ovpatch_disassembled_" + std::to_string(getpid()) + "_" + name;
}

std::string fixture(const std::string &name)
{
    // Bare names resolve under ovpatch/ensemble/, and names with a slash resolve under the data
    // root. For example, "pe/fixture_x86_v2.exe" becomes OV3_TEST_DATA_DIR/pe/fixture_x86_v2.exe.
    const std::string path =
        name.find('/') == std::string::npos ? "ovpatch/ensemble/" + name : name;
    return std::string(OV3_TEST_DATA_DIR) + "/" + path;
}

// The directive and the decoded payload group of a package.
uint32_t directiveOf(const Bytes &package, ReaderGroup *group = nullptr,
                     ByteWriter *payload = nullptr)
{
    // Reads the three header varints and returns the third. When a group is given, payload must be
    // given too, because the rest of the package is decompressed into it and parsed from it.
    ByteReader reader(package.data(), package.size());
    uint32_t magic = 0, checksum = 0, directive = 0;
    EXPECT_TRUE(reader.ReadVarUint32(&magic) && reader.ReadVarUint32(&checksum) &&
                reader.ReadVarUint32(&directive));
    if (group) {
        EXPECT_TRUE(reader.ReadLzma2(payload));
        EXPECT_TRUE(group->Parse(payload->data(), payload->length()));
    }
    return directive;
}

struct PackCase
{
    const char *file;
    size_t programs;
};

class DisassembledPackage : public ::testing::TestWithParam<PackCase>
{
};

TEST_P(DisassembledPackage, UnpacksToTheSameBytesAsPlain)
{
    const std::string input = fixture(GetParam().file);
    const std::string plain = scratch("plain");
    const std::string disassembled = scratch("disassembled");
    const std::string output = scratch("output");
    ASSERT_TRUE(PackFile(input, plain, false));
    ASSERT_TRUE(PackFile(input, disassembled, true));

    ReaderGroup group;
    ByteWriter payload;
    // Directive 1 marks the plain package and 2 the disassembled one. Only the disassembled
    // payload is decoded into a group.
    EXPECT_EQ(directiveOf(readFile(plain)), 1u);
    EXPECT_EQ(directiveOf(readFile(disassembled), &group, &payload), 2u);
    // The programs and the diff.
    EXPECT_EQ(group.count(), GetParam().programs + 1);

    ASSERT_TRUE(UnpackPackage(plain, output));
    EXPECT_EQ(readFile(output), readFile(input));
    // Removing the output between unpacks makes the second unpack create the file again, so
    // leftover bytes cannot pass the comparison.
    std::remove(output.c_str());
    ASSERT_TRUE(UnpackPackage(disassembled, output));
    EXPECT_EQ(readFile(output), readFile(input));
    for (const std::string &f : {plain, disassembled, output})
        std::remove(f.c_str());
}

// The universal Mach-O fixture carries two programs, so its group must hold three streams.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, DisassembledPackage,
    ::testing::Values(PackCase{"sample_x64_v2.so", 1}, PackCase{"sample_x86_v2.so", 1},
                      PackCase{"sample_arm_v2.so", 1}, PackCase{"pe/fixture_x86_v2.exe", 1},
                      PackCase{"pe/fixture_x64_v2.exe", 1}, PackCase{"macho/universal", 2}));

TEST(DisassembledPackageFallback, FileWithoutExecutableIsPackedPlain)
{
    const std::string input = fixture("sample.c");
    const std::string packed = scratch("text");
    orvlog::Attached<LogCapture> log;
    // sample.c holds no executable, so a disassembling pack must quietly give a plain package:
    // directive 1 and no fallback line in the log.
    ASSERT_TRUE(PackFile(input, packed, true));
    EXPECT_EQ(directiveOf(readFile(packed)), 1u);
    EXPECT_FALSE(log.contains("falling back to default compression"));
    std::remove(packed.c_str());
}

// A package whose program stream was damaged after packing.
TEST(DisassembledPackageFailure, DamagedProgramOrDiff)
{
    const std::string packed = scratch("packed");
    ASSERT_TRUE(PackFile(fixture("sample_x86_v1.so"), packed, true));
    const Bytes original = readFile(packed);
    ReaderGroup group;
    ByteWriter payload;
    // The cases below treat stream 0 of this group as the program and stream 1 as the diff.
    ASSERT_EQ(directiveOf(original, &group, &payload), 2u);

    // Rebuild the package with one stream replaced.
    auto rebuilt = [&](size_t replaced, const Bytes &bytes) {
        // The image is written as magic, stream count, every stream's size, then every stream's
        // bytes. This way the replaced stream's new length is recorded along with its content.
        ByteWriter image;
        image.WriteVarUint32(kGroupMagic);
        image.WriteVarSize(group.count());
        for (size_t i = 0; i < group.count(); ++i)
            image.WriteVarSize(i == replaced ? bytes.size() : group.stream(i)->remaining());
        for (size_t i = 0; i < group.count(); ++i) {
            const Bytes stream = i == replaced ? bytes : toBytes(*group.stream(i));
            image.Write(stream.data(), stream.size());
        }
        ByteWriter package;
        ByteReader header(original.data(), original.size());
        uint32_t v = 0;
        // Magic, checksum and directive are copied unchanged from the original, so only the
        // replaced stream differs from a valid package.
        for (int k = 0; k < 3; ++k) {
            header.ReadVarUint32(&v);
            package.WriteVarUint32(v);
        }
        package.WriteLzma2(image.data(), image.length());
        // Every rebuild writes the same path, and each loop pass removes it after use.
        const std::string path = scratch("rebuilt");
        EXPECT_TRUE(WriteFileAtomically(path, package.data(), package.length()));
        return path;
    };

    struct Case
    {
        size_t stream;
        Bytes bytes;
        const char *message;
    };
    ReaderGroup program;
    // Stream 0 must itself parse as a group; its first ten streams are copied below.
    ASSERT_TRUE(program.Parse(*group.stream(0)));
    Bytes truncatedProgram = toBytes(*group.stream(0));
    // An image with a stray byte in stream 8 is no encoded program.
    {
        WriterGroup streams;
        for (size_t i = 0; i < 10; ++i)
            streams.stream(i)->Write(program.stream(i)->cursor(), program.stream(i)->remaining());
        streams.stream(8)->WriteByte(1);
        ByteWriter image;
        streams.WriteImage(&image);
        truncatedProgram = toBytes(image);
    }
    // {1,2,3} is no group at all, the rebuilt image is a group but not a program, and {9} is no
    // valid diff. Each names its own log line.
    const Case cases[] = {
        {0, Bytes{1, 2, 3}, "could not init program_source set"},
        {0, truncatedProgram, "could not read encoded program"},
        {1, Bytes{9}, "could not apply diff"},
    };
    const std::string output = scratch("output");
    for (const Case &c : cases) {
        // A fresh capture per case, so contains() sees only this unpack's messages.
        orvlog::Attached<LogCapture> log;
        const std::string path = rebuilt(c.stream, c.bytes);
        EXPECT_FALSE(UnpackPackage(path, output));
        EXPECT_TRUE(log.contains(c.message)) << c.message;
        // Nothing writes the output path before the loop, so any file here would have come from a
        // failed unpack.
        EXPECT_EQ(access(output.c_str(), F_OK), -1);
        std::remove(path.c_str());
    }
    std::remove(packed.c_str());
}

} // namespace
