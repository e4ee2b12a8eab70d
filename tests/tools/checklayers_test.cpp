/*
 * Tests a Python layer checker, run with python3 on a scratch tree. Each parameter writes a small
 * src/ tree, and the test compares the checker's stderr lines and exit code with the case. A tree
 * that passes must exit 0 and print nothing on stderr. A failing tree must exit 1 and print its
 * findings before a closing line that names the order. A last test runs the checker on this source
 * tree itself.
 */
#include "scratchdir.h"
#include "testfiles.h"
#include "toolrun.h"

#include <QMap>

#include <gtest/gtest.h>

namespace {

const QString Script = QString(OV3_SOURCE_DIR) + "/tools/check-layers.py";

ToolRun checkLayers(const QString &root)
{
    // The checker gets the tree root as its only argument and runs with runProgram's default
    // time-out.
    return testsupport::runProgram("python3", {Script, root});
}

struct LayerCase
{
    const char *name;
    QMap<QString, QByteArray> files;
    // The lines the check prints before its closing line that states the
    // order; none when the tree passes.
    QStringList lines;
};

class CheckLayers : public ::testing::TestWithParam<LayerCase>
{
};

// Each tree has one folder whose files include others; every listed folder
// the tree lacks passes.
TEST_P(CheckLayers, ReportsEachIncludeAgainstTheOrder)
{
    const LayerCase &c = GetParam();
    ScratchDir dir;
    ASSERT_TRUE(testsupport::writeTree(dir.path(), c.files));
    const ToolRun run = checkLayers(dir.path());
    ASSERT_TRUE(run.finished);
    // Only stderr is split, and blank lines are dropped; stdout is not examined.
    QStringList lines = QString::fromUtf8(run.err).split('\n', Qt::SkipEmptyParts);
    if (c.lines.isEmpty()) {
        EXPECT_EQ(run.exitCode, 0) << run.errText();
        EXPECT_EQ(lines, QStringList());
        return;
    }
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_FALSE(lines.isEmpty());
    // takeLast removes the closing line, so the comparison below sees only the findings, in the
    // order the checker prints them.
    EXPECT_TRUE(lines.takeLast().startsWith("The folders of src/ stack bottom to top as crypto"))
        << run.errText();
    EXPECT_EQ(lines, c.lines) << run.errText();
}

// In these trees, includes of headers that no folder holds, such as <QFile>, "ovpatch.h" and
// "ov3publickey.h", report nothing. ov3settings.h counts as check's through its .h.in file.
// Findings come sorted by path: plan.cpp comes before plan.h, and the same.h finding comes before
// the one about src/extra.
INSTANTIATE_TEST_SUITE_P(
    Trees, CheckLayers,
    ::testing::Values(
        LayerCase{
            "DownwardAndOwnFolderPass",
            {{"src/tasks/task.h", ""},
             {"src/crypto/key.h", ""},
             {"src/fileops/op.h", "#include \"task.h\"\n"},
             {"src/fileops/op.cpp", "#include \"op.h\"\n#include \"key.h\"\n#include <QFile>\n"
                                    "#include \"ovpatch.h\"\n"}},
            {}},
        LayerCase{"UpwardFromHeaderAndSource",
                  {{"src/run/engine.h", ""},
                   {"src/install/list.h", ""},
                   {"src/plan/plan.h", "#pragma once\n  #  include \"engine.h\"\n"},
                   {"src/plan/plan.cpp", "#include \"plan.h\"\n#include \"list.h\"\n"}},
                  {"src/plan/plan.cpp: includes list.h of install, above plan",
                   "src/plan/plan.h: includes engine.h of run, above plan"}},
        LayerCase{"BesideOnTheSameLevel",
                  {{"src/manifest/line.h", ""}, {"src/crypto/crypto.cpp", "#include \"line.h\"\n"}},
                  {"src/crypto/crypto.cpp: includes line.h of manifest, beside crypto"}},
        LayerCase{"GeneratedHeadersBelongToTheirFolder",
                  {{"src/check/ov3settings.h.in", ""},
                   {"src/ui/window.ui", ""},
                   {"src/ui/window.cpp", "#include \"ui_window.h\"\n#include \"ov3settings.h\"\n"},
                   {"src/crypto/crypto.cpp", "#include \"ov3publickey.h\"\n"},
                   {"src/fileops/op.cpp", "#include \"ov3settings.h\"\n"}},
                  {"src/fileops/op.cpp: includes ov3settings.h of check, above fileops"}},
        LayerCase{"UnknownFolderAndAmbiguousName",
                  {{"src/extra/thing.h", ""}, {"src/tasks/same.h", ""}, {"src/fileops/same.h", ""}},
                  {"src/tasks/same.h: same.h is also a header of fileops; includes name bare "
                   "file names, so one of them must be renamed",
                   "src/extra: folder has no place in the layer order"}}),
    [](const ::testing::TestParamInfo<LayerCase> &info) { return std::string(info.param.name); });

// Exit 0 means every include under OV3_SOURCE_DIR follows the order the checker holds.
TEST(CheckLayersOfThisTree, Passes)
{
    const ToolRun run = checkLayers(OV3_SOURCE_DIR);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.errText();
}

} // namespace
