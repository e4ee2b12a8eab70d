/*
 * Bodies start without a QObject parent; the ASyncRun carrying one deletes it.
 */
#include "asyncfunc.h"

ASyncFunc::ASyncFunc() : QObject(nullptr) {}
