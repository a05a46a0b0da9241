// `./run demo` end to end, on the build under test: it must explain itself, print its summary and
// exit 0 without building or installing anything.
#include <gtest/gtest.h>

#include <string>

#include "sandbox_support.h"

namespace sandbox_test {
namespace {

TEST(SandboxDemo, RunsTheWholeJobAndPrintsItsSummary) {
    TempDir tmp;
    const RunResult r = run({"/bin/bash", (source_dir() / "run").string(), "demo"},
                            {{"ORLIVEX_DEMO_BUILD_DIR", build_dir().string()},
                             {"ORLIVEX_DEMO_OUT", (tmp / "demo").string()},
                             {"TMPDIR", tmp.path().string()},
                             {"LC_ALL", "C"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("== demo:", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("== setup and build"), std::string::npos) << "the demo rebuilt";
    for (const char* line :
         {"customers       3        3   3                   0 sent, 3 unchanged",
          "stock           4        4   4                   0 sent, 4 unchanged",
          "prices          3        3   3                   0 sent, 3 unchanged",
          "bills           3        3   3                   0 sent, 3 unchanged",
          "orders     4 received of 4 waiting", "payments   3 received of 3 waiting",
          "orders          -      -        -          -         0  none on the server"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    const fs::path out = tmp / "demo";
    EXPECT_EQ(occurrences(read_text(out / "orders.csv"), "\nSO-2024-01"), 4);
    EXPECT_EQ(occurrences(read_text(out / "payments.csv"), "\nPY-2024-00"), 3);
    const std::string log = read_text(out / "sandbox.log");
    EXPECT_NE(log.find("bridge-sandbox: stopped"), std::string::npos) << log;
    // The server is gone and its temporary folder with it; only the demo's output stays.
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
        EXPECT_EQ(entry.path().filename(), "demo") << entry.path();
    }
}

}  // namespace
}  // namespace sandbox_test
