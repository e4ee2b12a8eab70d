/*
 * Wraps the ovpatch engine for a worker: run() encodes the old, patch and new paths as UTF-8 and
 * applies the patch. The returned status is logged as a number, with a text for a few statuses,
 * and only PS_OK counts as success.
 */
#include "filefuncpatch.h"

#include "ovpatch.h"

#include <QDebug>

namespace {

// The engine takes paths as plain char strings, which here hold UTF-8.
typedef char oschar;

// The statuses whose cause is worth a line of its own in the update log; the
// others show only as their number.
struct StatusExplanation
{
    ovpatch::PatchStatus status;
    const char *text;
};

// A linear table, searched on each call; a status missing from it is logged only as its number.
const StatusExplanation explanations[] = {
    {ovpatch::PS_BAD_MAGIC, "Not an ensemble patch"},
    {ovpatch::PS_BAD_VERSION, "Wrong version patch"},
    {ovpatch::PS_BAD_HEADER, "Corrupt patch"},
    {ovpatch::PS_STREAM_ERROR, "Stream error (likely out of memory or disk space)"},
    {ovpatch::PS_DISASSEMBLY_FAILED, "Disassembly failed (could be because of memory issues)"},
};

bool ApplyEnsemblePatch(const oschar *oldPath, const oschar *patchPath, const oschar *newPath)
{
    const ovpatch::PatchStatus status = ovpatch::ApplyEnsemble(oldPath, patchPath, newPath);
    qDebug() << "ApplyEnsemblePatch status =" << static_cast<unsigned>(status) << oldPath
             << patchPath << newPath;
    // Every entry is checked, so a status listed twice would print twice.
    for (const StatusExplanation &e : explanations) {
        if (e.status == status)
            qDebug() << e.text;
    }
    return status == ovpatch::PS_OK;
}

} // namespace

bool FileFuncPatch::run()
{
    return patchFile(m_SourcePath, m_PatchPath, m_TargetPath);
}

bool FileFuncPatch::patchFile(const QString &oldPath, const QString &patchPath,
                              const QString &newPath)
{
    // The byte arrays are kept in locals so the pointers passed to the engine stay valid for the
    // whole call.
    const QByteArray oldUtf8 = oldPath.toUtf8();
    const QByteArray patchUtf8 = patchPath.toUtf8();
    const QByteArray newUtf8 = newPath.toUtf8();
    const bool result =
        ApplyEnsemblePatch(oldUtf8.constData(), patchUtf8.constData(), newUtf8.constData());
    qDebug() << "Patch result" << (result ? "true" : "false");
    return result;
}
