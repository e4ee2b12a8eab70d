/*
 * Picks the disassembler for a byte range and drives it to a program. DetectExecutable tries the
 * kCandidates factories in order and keeps the first whose CheckHeader accepts.
 * DetectExecutableKind reports that disassembler's kind and length. ParseExecutable builds a
 * DisassembledProgram through Build. ParseAndEncodeExecutable hands Build an empty EncodedProgram
 * to fill while disassembling, then takes it back out. DetectExecutableFile applies detection to a
 * mapped regular file.
 */
#include "disassembler.h"

#include <sys/stat.h>

#include <new>

#include "disassembled_program.h"
#include "disassembler_elf32_arm.h"
#include "disassembler_elf32_x86.h"
#include "disassembler_elf64_x64.h"
#include "disassembler_macho.h"
#include "disassembler_win32.h"
#include "encoded_program.h"
#include "ovpatch.h"
#include "streams.h"

namespace ovpatch {
namespace {

using Factory = std::unique_ptr<Disassembler> (*)(const uint8_t *, size_t);

template <typename T> std::unique_ptr<Disassembler> Make(const uint8_t *data, size_t length)
{
    // A failed allocation gives null rather than throwing, and DetectExecutable skips such a
    // candidate.
    return std::unique_ptr<Disassembler>(new (std::nothrow) T(data, length));
}

// The order is part of the patch format: an element is disassembled by the
// first candidate that accepts it.
const Factory kCandidates[] = {
    &Make<DisassemblerWin32X86>, &Make<DisassemblerWin32X64>, &Make<DisassemblerElf32X86>,
    &Make<DisassemblerElf64X64>, &Make<DisassemblerElf32ARM>, &Make<DisassemblerMacho>,
};

// Builds the program of an accepted executable, one that encodes as it goes
// when encoding is given.
PatchStatus Build(Disassembler *disassembler, std::unique_ptr<EncodedProgram> encoding,
                  std::unique_ptr<DisassembledProgram> *program)
{
    std::unique_ptr<DisassembledProgram> built(
        encoding ? new (std::nothrow) DisassembledProgram(disassembler->kind(), std::move(encoding))
                 : new (std::nothrow) DisassembledProgram(disassembler->kind()));
    // A failed allocation and a failed build both give PS_DISASSEMBLY_FAILED, and program is left
    // untouched.
    if (!built || !disassembler->BuildProgram(built.get()))
        return PS_DISASSEMBLY_FAILED;
    *program = std::move(built);
    return PS_OK;
}

} // namespace

Disassembler::Disassembler(const void *data, size_t length)
    : m_Start(static_cast<const uint8_t *>(data)), m_End(m_Start + length), m_Length(length)
{
}

Disassembler::~Disassembler() = default;

std::unique_ptr<Disassembler> DetectExecutable(const void *data, size_t length)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (Factory make : kCandidates) {
        if (!make)
            continue;
        std::unique_ptr<Disassembler> candidate = make(bytes, length);
        // A rejected candidate is destroyed as the loop moves on, so only the accepted one leaves
        // the call.
        if (candidate && candidate->CheckHeader())
            return candidate;
    }
    return nullptr;
}

PatchStatus DetectExecutableKind(const void *data, size_t length, ExecutableType *type,
                                 size_t *detectedLength)
{
    const std::unique_ptr<Disassembler> disassembler = DetectExecutable(data, length);
    if (!disassembler) {
        *type = EXE_UNKNOWN;
        *detectedLength = 0;
        return PS_NOT_EXECUTABLE;
    }
    *type = disassembler->kind();
    *detectedLength = disassembler->length();
    return PS_OK;
}

PatchStatus ParseExecutable(const void *data, size_t length,
                            std::unique_ptr<DisassembledProgram> *program)
{
    // Cleared first, so a failure never leaves an earlier program behind.
    program->reset();
    const std::unique_ptr<Disassembler> disassembler = DetectExecutable(data, length);
    if (!disassembler)
        return PS_NOT_EXECUTABLE;
    return Build(disassembler.get(), nullptr, program);
}

PatchStatus ParseAndEncodeExecutable(const void *data, size_t length,
                                     std::unique_ptr<EncodedProgram> *encoded)
{
    encoded->reset();
    std::unique_ptr<Disassembler> disassembler = DetectExecutable(data, length);
    if (!disassembler)
        return PS_NOT_EXECUTABLE;
    std::unique_ptr<DisassembledProgram> program;
    std::unique_ptr<EncodedProgram> tables(new (std::nothrow) EncodedProgram());
    if (!tables)
        return PS_DISASSEMBLY_FAILED;
    const PatchStatus status = Build(disassembler.get(), std::move(tables), &program);
    if (status != PS_OK)
        return status;
    *encoded = program->TakeEncoded();
    // The tables are moved out of the program, which is freed on return; a program with no tables
    // counts as a failed disassembly.
    return *encoded ? PS_OK : PS_DISASSEMBLY_FAILED;
}

bool DetectExecutableFile(const std::string &path, ExecutableType *type, uint64_t *length)
{
    *type = EXE_UNKNOWN;
    *length = 0;
    struct stat info;
    // A missing path or anything but a regular file gives false.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    // An empty file gives true with EXE_UNKNOWN and length 0, without being mapped.
    if (info.st_size == 0)
        return true;
    const MappedFile file(path);
    if (!file.IsMapped())
        return false;
    size_t detected = 0;
    // The status is ignored, so an unrecognised file still returns true, with EXE_UNKNOWN and
    // length 0.
    DetectExecutableKind(file.data(), file.length(), type, &detected);
    *length = detected;
    return true;
}

} // namespace ovpatch
