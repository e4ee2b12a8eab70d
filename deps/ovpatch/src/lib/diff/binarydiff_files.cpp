/*
 * Maps the two input files, runs the in-memory binary diff (create or apply) over byte readers on
 * their contents, and writes the produced bytes to the output path. Every exit yields a
 * FileOutcome whose step names the stage that stopped it (read, process or write), with the
 * offending path for read and write failures.
 */
#include "binarydiff.h"
#include "ovpatch.h"

namespace ovpatch {
namespace {

// Builds every outcome; success is kDone with an empty path.
FileOutcome Stopped(FileOutcome::Step step, const std::string &path = {})
{
    FileOutcome outcome;
    outcome.step = step;
    outcome.path = path;
    return outcome;
}

FileOutcome WriteOutput(const std::string &path, const ByteWriter &bytes)
{
    // A failed write reports the destination path, not the inputs.
    if (!WriteFileAtomically(path, bytes.data(), static_cast<size_t>(bytes.length())))
        return Stopped(FileOutcome::kWrite, path);
    return Stopped(FileOutcome::kDone);
}

} // namespace

FileOutcome CreateBinaryDiffFile(const std::string &oldPath, const std::string &newPath,
                                 const std::string &diffPath, bool withHeader, uint8_t method)
{
    const MappedFile oldFile(oldPath);
    if (!oldFile.IsReadable())
        return Stopped(FileOutcome::kRead, oldPath);
    const MappedFile newFile(newPath);
    if (!newFile.IsReadable())
        return Stopped(FileOutcome::kRead, newPath);
    ByteReader oldImage(oldFile.data(), oldFile.length());
    ByteReader newImage(newFile.data(), newFile.length());
    ByteWriter diff;
    // A processing failure carries no path, since it concerns both inputs together.
    if (!CreateBinaryDiff(&oldImage, &newImage, &diff, withHeader, method))
        return Stopped(FileOutcome::kProcess);
    return WriteOutput(diffPath, diff);
}

FileOutcome ApplyBinaryDiffFile(const std::string &oldPath, const std::string &diffPath,
                                const std::string &newPath, bool withHeader)
{
    const MappedFile oldFile(oldPath);
    if (!oldFile.IsReadable())
        return Stopped(FileOutcome::kRead, oldPath);
    const MappedFile diffFile(diffPath);
    if (!diffFile.IsReadable())
        return Stopped(FileOutcome::kRead, diffPath);
    ByteReader diff(diffFile.data(), diffFile.length());
    ByteWriter image;
    if (!ApplyBinaryDiff(ByteReader(oldFile.data(), oldFile.length()), &diff, &image, withHeader))
        return Stopped(FileOutcome::kProcess);
    return WriteOutput(newPath, image);
}

} // namespace ovpatch
