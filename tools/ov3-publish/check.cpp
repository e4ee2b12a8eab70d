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

int check(const PublishArgs &args)
{
    const QStringList operands = args.operands();
    if (operands.size() != 1)
        return publishUsageError("check: takes one TREE");
    const QString tree = operands.front();
    const QString key = args.value("--key");
    if (key.isEmpty())
        return publishUsageError("check: --key is required");
    const QStringList olds = args.values("--old");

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

const PublishCommand command(
    {"check",
     "TREE --key PUBLIC [--old DIR]...",
     "Verifies a published tree before it is uploaded: every signature, every listed file's "
     "size and SHA-512, every package and every patch applied to the given old builds, and "
     "nothing in the tree that no manifest lists; one line per problem, exit 1 when there is any.",
     {toolcli::required("--key", "PUBLIC", "the public key the updater is built with"),
      toolcli::repeated("--old", "DIR", "an old build whose patches are checked; repeat for each")},
     "check tree/ --key public.der --old client-5001/"},
    check);

} // namespace
