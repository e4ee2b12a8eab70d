// ov3-publish check TREE --key PUBLIC [--old DIR]...: verifies a published
// tree before it is uploaded (see treecheck.h). Each problem is one line on
// stderr naming the path; exit 1 when there is any, else 0 with a summary
// on stdout.

#include "command.h"
#include "crypt_exception.h"
#include "crypto.h"
#include "treecheck.h"

#include <cstdio>

namespace {

int check(const QStringList &args)
{
    QString tree;
    QString key;
    QStringList olds;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == "--key" || arg == "--old") {
            if (i + 1 >= args.size())
                return publishUsageError("check: " + arg + " needs a value");
            const QString value = args[++i];
            if (arg == "--key")
                key = value;
            else
                olds << value;
        } else if (arg.startsWith("-") || !tree.isEmpty()) {
            return publishUsageError("check: unexpected argument '" + arg + "'");
        } else {
            tree = arg;
        }
    }
    if (tree.isEmpty() || key.isEmpty())
        return publishUsageError("check: TREE and --key are required");

    try {
        initCrypto();
    } catch (const crypt_exception &e) {
        return publishFailure("check: " + QString::fromUtf8(e.what()));
    }
    const TreeCheck result = checkPublishedTree(tree, key, olds);
    for (const TreeProblem &problem : result.problems)
        std::fprintf(stderr, "ov3-publish: check: %s: %s\n", qPrintable(problem.path),
                     qPrintable(problem.what));
    if (!result.problems.isEmpty())
        return 1;
    std::printf("%s: %d product inis, %d files, %d patches rebuilt from old builds, %d patches "
                "from no given old build\n",
                qPrintable(tree), result.inis, result.files, result.patchesApplied,
                result.patchesUnchecked);
    return 0;
}

const PublishCommand command("check", "check TREE --key PUBLIC [--old DIR]...", check);

} // namespace
