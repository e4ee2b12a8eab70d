#pragma once

#include <QString>

// What an interrupted replacement can leave beside an installed file, and how
// the next run settles it before it looks at the file:
//
//   NAME.ov3_new, NAME.ov3_part and the temporaries written while making
//   them (NAME.ov3_new.*, NAME.ov3_part.*, NAME.ov3_old.*): incomplete or not
//   yet in place; removed.
//   NAME.ov3_old without NAME: the previous content, caught while a directory
//   stood aside or during an undo; put back under NAME.
//   NAME.ov3_old beside NAME: removed when NAME holds the new content (its
//   SHA-512 is the expected one) or the same content as the backup (the swap
//   had not happened yet); otherwise the backup is the last complete content
//   known to be good and is put back over NAME, which the run then replaces.
class FileReplaceLeftovers
{
public:
    // Settles the leftovers of installed; sha512 is the hexadecimal SHA-512
    // of its new content (empty when not known). False when a leftover could
    // not be removed or put back.
    static bool resolve(const QString &installed, const QString &sha512);
};
