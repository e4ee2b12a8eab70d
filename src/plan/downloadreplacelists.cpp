/*
 * Empties all five lists of the plan so it can be compiled again.
 */
#include "downloadreplacelists.h"

void DownloadReplaceLists::clear()
{
    downloadList.clear();
    replaceList.clear();
    deleteList.clear();
    preInstallList.clear();
    postInstallList.clear();
}
