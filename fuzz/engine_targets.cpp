#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binarydiff.h"
#include "disassembled_program.h"
#include "disassembler.h"
#include "disassembler_macho.h"
#include "encoded_program.h"
#include "ensemble.h"
#include "ensemble_create.h"
#include "executable_elements.h"
#include "fuzz_targets.h"
#include "package.h"
#include "streams.h"

using namespace ovpatch;

namespace ov3fuzz {
namespace {

// A fixture file, read once; the targets that need a fixed old file or a
// fixed patch name it relative to the test data folder.
const std::vector<uint8_t> &Fixture(const char *relative)
{
    static std::vector<std::pair<std::string, std::vector<uint8_t>>> loaded;
    for (const auto &entry : loaded) {
        if (entry.first == relative)
            return entry.second;
    }
    const std::string path = std::string(OV3_TEST_DATA_DIR) + "/" + relative;
    std::vector<uint8_t> bytes;
    if (FILE *file = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(file);
    }
    Require(!bytes.empty(), "fixture file present");
    loaded.emplace_back(relative, std::move(bytes));
    return loaded.back().second;
}

// The old file every patch of the patch target applies to.
constexpr const char *kPatchOld = "elf/i386-branches.so";
// The patch the old-file target applies to its mutated old files.
constexpr const char *kFixedPatch = "fuzz/i386-branches-to-libattr.patch";

int EnsemblePatch(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> &old = Fixture(kPatchOld);
    const auto patch = ExactCopy(data, size);
    ByteWriter result;
    ApplyEnsembleToMemory(old.data(), old.size(), patch.get(), size, &result);
    return 0;
}

// The fixed patch with its source checksum set to that of the mutated old
// file, so that the apply goes past the checksum into the disassemblers.
int EnsembleOld(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> &fixed = Fixture(kFixedPatch);
    ByteReader reader(fixed.data(), fixed.size());
    EnsembleHeader header;
    Require(ReadEnsembleHeader(&reader, &header) == PS_OK, "fixed patch readable");
    ByteWriter patch;
    patch.WriteVarUint32(header.magic);
    patch.WriteVarUint32(header.version);
    patch.WriteVarUint32(Checksum32(data, size));
    patch.WriteVarUint32(header.targetChecksum);
    patch.WriteVarUint32(header.finalInputSize);
    patch.Write(reader.cursor(), reader.remaining());
    const auto old = ExactCopy(data, size);
    ByteWriter result;
    ApplyEnsembleToMemory(old.get(), size, patch.data(), patch.length(), &result);
    return 0;
}

int PackageUnpack(const uint8_t *data, size_t size)
{
    const auto package = ExactCopy(data, size);
    ByteWriter output;
    UnpackPackageToMemory(package.get(), size, &output);
    return 0;
}

// First byte: bit 0 chooses the header form; then a 16-bit old length, the
// old image and the diff.
int BinaryDiffApply(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const bool withHeader = data[0] & 1;
    const size_t oldLength = std::min<size_t>(size - 3, data[1] | data[2] << 8);
    const auto old = ExactCopy(data + 3, oldLength);
    const size_t diffLength = size - 3 - oldLength;
    const auto diff = ExactCopy(data + 3 + oldLength, diffLength);
    ByteReader oldReader(old.get(), oldLength);
    ByteReader diffReader(diff.get(), diffLength);
    ByteWriter result;
    ApplyBinaryDiff(oldReader, &diffReader, &result, withHeader);
    return 0;
}

// A group image, then nested groups read from it until one fails.
int StreamGroups(const uint8_t *data, size_t size)
{
    const auto image = ExactCopy(data, size);
    ReaderGroup group;
    if (!group.Parse(image.get(), size))
        return 0;
    for (int depth = 0; depth < 16; ++depth) {
        ReaderGroup nested;
        if (!group.ReadGroup(&nested))
            break;
        for (size_t i = 0; i < nested.count(); ++i) {
            uint32_t value = 0;
            while (nested.stream(i)->ReadVarUint32(&value)) {
            }
        }
    }
    group.IsExhausted();
    return 0;
}

int EncodedProgramRead(const uint8_t *data, size_t size)
{
    const auto image = ExactCopy(data, size);
    ReaderGroup group;
    if (!group.Parse(image.get(), size))
        return 0;
    std::unique_ptr<EncodedProgram> program;
    if (ReadEncodedProgram(&group, &program) != PS_OK)
        return 0;
    ByteWriter out;
    Assemble(program.get(), &out);
    return 0;
}

// Detection, disassembly, encoding, saving, loading and assembly of the
// input as one executable, and the element search of the patch maker. The
// apply encodes in one pass without keeping the instructions; it must fail
// as the three steps do and save the same tables when they succeed.
int Executable(const uint8_t *data, size_t size)
{
    const auto file = ExactCopy(data, size);
    ExecutableType kind = EXE_UNKNOWN;
    size_t length = 0;
    DetectExecutableKind(file.get(), size, &kind, &length);
    FindExecutableElements(file.get(), size);
    std::unique_ptr<EncodedProgram> direct;
    const PatchStatus directStatus = ParseAndEncodeExecutable(file.get(), size, &direct);
    std::unique_ptr<DisassembledProgram> program;
    PatchStatus status = ParseExecutable(file.get(), size, &program);
    if (status == PS_OK) {
        Require(length <= size, "detected length inside the input");
        status = TrimLabels(program.get());
    }
    std::unique_ptr<EncodedProgram> encoded;
    if (status == PS_OK)
        status = Encode(*program, &encoded);
    Require(directStatus == status, "one-pass encoding fails as the three steps do");
    if (status != PS_OK)
        return 0;
    program.reset();
    WriterGroup streams;
    ByteWriter image;
    if (WriteEncodedProgram(*encoded, &streams) != PS_OK || !streams.WriteImage(&image))
        return 0;
    WriterGroup directStreams;
    ByteWriter directImage;
    Require(WriteEncodedProgram(*direct, &directStreams) == PS_OK &&
                directStreams.WriteImage(&directImage),
            "the one-pass program saves");
    Require(directImage.length() == image.length() &&
                std::memcmp(directImage.data(), image.data(), image.length()) == 0,
            "one-pass encoding saves the tables of the three steps");
    ReaderGroup loaded;
    Require(loaded.Parse(image.data(), image.length()), "saved program parses");
    std::unique_ptr<EncodedProgram> reloaded;
    Require(ReadEncodedProgram(&loaded, &reloaded) == PS_OK, "saved program loads");
    ByteWriter out;
    Assemble(reloaded.get(), &out);
    return 0;
}

// The input split in two at a 16-bit length: a patch made between the two
// must apply to give the new one exactly.
int MakeApplyDifferential(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t oldLength = std::min<size_t>(size - 2, data[0] | data[1] << 8);
    const uint8_t *oldData = data + 2;
    const uint8_t *newData = oldData + oldLength;
    const size_t newLength = size - 2 - oldLength;
    // An empty old file cannot be mapped, so the updater never patches one.
    if (oldLength == 0)
        return 0;
    const auto old = ExactCopy(oldData, oldLength);
    const auto next = ExactCopy(newData, newLength);
    ByteWriter patch;
    const PatchStatus made =
        CreateEnsemblePatch(old.get(), oldLength, next.get(), newLength, &patch);
    Require(made == PS_OK, "a patch is made between any two files");
    ByteWriter result;
    const PatchStatus applied =
        ApplyEnsembleToMemory(old.get(), oldLength, patch.data(), patch.length(), &result);
    if (applied != PS_OK)
        std::fprintf(stderr, "apply: %s\n", PatchStatusName(applied));
    Require(applied == PS_OK, "the made patch applies");
    Require(result.length() == newLength &&
                (newLength == 0 || std::memcmp(result.data(), newData, newLength) == 0),
            "the made patch gives the new file exactly");
    return 0;
}

const FuzzTarget kTargets[] = {
    {"ensemble_patch", "ensemble apply of a mutated patch to a fixed old ELF file", EnsemblePatch},
    {"ensemble_old", "ensemble apply of a fixed patch to a mutated old file", EnsembleOld},
    {"package_unpack", "package unpack, directives 1 and 2", PackageUnpack},
    {"binary_diff_apply", "binary diff apply, with and without header", BinaryDiffApply},
    {"stream_groups", "stream-group images and nested groups", StreamGroups},
    {"encoded_program", "encoded program read and assemble", EncodedProgramRead},
    {"executable", "executable detection, disassembly and the program round trip", Executable},
    {"make_apply", "patch made between two mutated files applies exactly", MakeApplyDifferential},
};

} // namespace

const FuzzTarget *EngineFuzzTargets(size_t *count)
{
    *count = sizeof(kTargets) / sizeof(kTargets[0]);
    return kTargets;
}

} // namespace ov3fuzz
