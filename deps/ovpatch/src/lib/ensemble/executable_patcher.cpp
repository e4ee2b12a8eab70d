/*
 * Implements the patcher for executable elements and the two conversions it shares with the patch
 * maker. ReadParameters must run before TransformElement, since it sets the element range that
 * TransformElement passes to TransformExecutable. PredictParameters writes nothing, so every
 * corrected parameter stream must arrive empty.
 */
#include "executable_patcher.h"

#include <memory>

#include "disassembler.h"
#include "encoded_program.h"
#include "streams.h"

namespace ovpatch {

ExecutablePatcher::ExecutablePatcher(const uint8_t *oldData, size_t oldLength)
    : m_OldData(oldData), m_OldLength(oldLength)
{
}

PatchStatus ExecutablePatcher::ReadParameters(ByteReader *reader)
{
    // The range comes as two varints, offset then length. With offset 100 and length 50 in a
    // 120-byte old file it is rejected, since 50 exceeds 120 - 100.
    if (!reader->ReadVarUint32(&m_BaseOffset) || !reader->ReadVarUint32(&m_BaseLength))
        return PS_BAD_TRANSFORM_PARAMS;
    // Written so that neither comparison can overflow.
    if (m_BaseOffset > m_OldLength || m_BaseLength > m_OldLength - m_BaseOffset)
        return PS_BAD_TRANSFORM_PARAMS;
    return PS_OK;
}

PatchStatus ExecutablePatcher::PredictParameters(WriterGroup *)
{
    return PS_OK;
}

PatchStatus ExecutablePatcher::TransformElement(ReaderGroup *correctedParameters, WriterGroup *out)
{
    // This patcher takes no parameters beyond its element range.
    if (!correctedParameters->IsExhausted())
        return PS_FAILED;
    return TransformExecutable(m_OldData + m_BaseOffset, m_BaseLength, out);
}

PatchStatus ExecutablePatcher::ReformElement(ReaderGroup *in, ByteWriter *output)
{
    return ReformExecutable(in, output);
}

PatchStatus TransformExecutable(const uint8_t *data, size_t length, WriterGroup *out)
{
    std::unique_ptr<EncodedProgram> encoded;
    // On a parse failure its status is returned as it stands, and nothing is written to out.
    const PatchStatus status = ParseAndEncodeExecutable(data, length, &encoded);
    if (status != PS_OK)
        return status;
    return WriteEncodedProgramAndRelease(std::move(encoded), out);
}

PatchStatus ReformExecutable(ReaderGroup *in, ByteWriter *output)
{
    std::unique_ptr<EncodedProgram> encoded;
    const PatchStatus status = ReadEncodedProgram(in, &encoded);
    if (status != PS_OK)
        return status;
    return Assemble(encoded.get(), output);
}

} // namespace ovpatch
