// The systemd road of the bounded runner against a fake systemd-run and
// systemctl of ours placed first on PATH, with a socket where the user's
// service manager would listen.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "native/native_fixture.h"
#include "zav_worker/native/posix.h"

namespace {

using namespace zav_worker;
using namespace zav_worker::native;
using native_test::read_file;
using native_test::ScopedEnv;
using native_test::TempDir;
using native_test::write_file;

// systemd-run: logs its arguments, runs the command after "--" in the
// background with the client's standard streams, records the main process
// id and the result (exit 137 stands for an out-of-memory kill).
constexpr const char* FAKE_SYSTEMD_RUN = R"SH(#!/bin/sh
echo "$*" >> "$FAKE/run.log"
unit=
for a in "$@"; do
  case "$a" in --unit=*) unit=${a#--unit=};; esac
done
while [ "$1" != "--" ]; do shift; done
shift
exec 3<&0
"$@" <&3 3<&- &
pid=$!
echo $pid > "$FAKE/$unit.pid"
wait $pid
rc=$?
if [ $rc -eq 137 ]; then echo oom-kill > "$FAKE/$unit.result"; else echo success > "$FAKE/$unit.result"; fi
exit $rc
)SH";

// systemctl --user show|stop|kill|reset-failed <unit> ...
constexpr const char* FAKE_SYSTEMCTL = R"SH(#!/bin/sh
echo "$*" >> "$FAKE/ctl.log"
[ "$1" = "--user" ] || exit 1
case "$2" in
show)
  unit=$3
  if [ "$unit" = zav-p11-capability-probe.service ] || [ ! -f "$FAKE/$unit.pid" ]; then
    echo LoadState=not-found; echo ActiveState=inactive; echo ControlGroup=; echo Result=; echo MainPID=0
  else
    echo LoadState=loaded
    if [ -f "$FAKE/$unit.result" ]; then echo ActiveState=inactive; echo "Result=$(cat "$FAKE/$unit.result")"; else echo ActiveState=active; echo Result=; fi
    echo "MainPID=$(cat "$FAKE/$unit.pid")"
    echo MemoryPeak=4096
    echo ControlGroup=/user.slice/../$unit
  fi;;
stop|kill|reset-failed) ;;
*) exit 1;;
esac
)SH";

class SystemdRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_directories(dir / "fake");
        std::filesystem::create_directories(dir / "runtime/systemd");
        ::chmod((dir / "runtime").c_str(), 0700);
        write_file(dir / "bin/systemd-run", FAKE_SYSTEMD_RUN, 0700);
        write_file(dir / "bin/systemctl", FAKE_SYSTEMCTL, 0700);
        // The manager's socket.
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socket_path = (dir / "runtime/systemd/private").string();
        socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override { ::close(listener_); }

    TempDir dir;
    ScopedEnv fake{"FAKE", (dir / "fake").string()};
    ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "runtime").string()};
    ScopedEnv profile{"ZAV_RESOURCE_PROFILE", "desktop-local"};
    int listener_ = -1;
};

TEST_F(SystemdRoadTest, RunsTheUnitWithItsExactCommandLine) {
    ASSERT_EQ(select_runner(), Runner::systemd);
    Evidence evidence;
    pid_t started = -1;
    const std::string out = run_bounded({"/bin/sh", "-c", "cat; echo $$"}, "hello ", dir.path(),
                                        io::Limits({.timeout_seconds = 9.5}),
                                        {.evidence = &evidence, .on_started = [&](pid_t pid) { started = pid; }});
    const std::string unit = evidence["unit"];
    ASSERT_TRUE(owned_unit_name(unit));
    const std::string main_pid = read_file(dir / ("fake/" + unit + ".pid"));
    EXPECT_EQ(out, "hello " + main_pid);
    EXPECT_EQ(std::to_string(started) + "\n", main_pid);
    EXPECT_EQ(evidence["runner"], "systemd-run");
    EXPECT_EQ(evidence["systemd_result"], "success");
    EXPECT_EQ(evidence["memory_peak_bytes"], 4096);
    // A control group with a ".." part is never read.
    EXPECT_FALSE(evidence.contains("cgroup_path"));
    EXPECT_EQ(evidence["cleaned"], true);

    const std::string expected_run =
        "--user --quiet --pipe --wait --unit=" + unit + " --working-directory=" + dir.path().string() +
        " --property=Type=exec --property=MemoryAccounting=yes --property=MemoryMax=512000000"
        " --property=MemorySwapMax=0 --property=TasksMax=64 --property=KillMode=control-group"
        " --property=OOMPolicy=kill --property=TimeoutStopSec=3 --property=RuntimeMaxSec=12"
        " --setenv=OPENBLAS_NUM_THREADS=1 --setenv=OMP_NUM_THREADS=1 --setenv=MKL_NUM_THREADS=1"
        " --setenv=ZAV_RESOURCE_PROFILE=desktop-local -- /bin/sh -c cat; echo $$\n";
    EXPECT_EQ(read_file(dir / "fake/run.log"), expected_run);
    const std::string ctl = read_file(dir / "fake/ctl.log");
    const std::string show = "--user show " + unit +
                             " --no-pager --property=LoadState,ActiveState,ControlGroup,Result,MemoryPeak,"
                             "ExecMainStatus,MainPID\n";
    // The unit is shown before it starts, stopped and reset after it.
    ASSERT_NE(ctl.find(show), std::string::npos) << ctl;
    EXPECT_LT(ctl.find(show), ctl.find("--user stop " + unit)) << ctl;
    EXPECT_NE(ctl.find("--user stop " + unit + "\n"), std::string::npos);
    EXPECT_NE(ctl.find("--user reset-failed " + unit + "\n"), std::string::npos);
}

TEST_F(SystemdRoadTest, OomKillAndServerProfileProperties) {
    Evidence evidence;
    EXPECT_THROW(run_bounded({"/bin/sh", "-c", "kill -9 $$"}, {}, dir.path(), {}, {.evidence = &evidence}),
                 io::LimitError);
    EXPECT_EQ(evidence["systemd_result"], "oom-kill");

    const auto command = systemd_run_command("zav-p11-00000000000000000000000000000000.service", "/w",
                                             io::Limits({.process_bytes = std::int64_t{2'000'000'000},
                                                         .timeout_seconds = 0.5}),
                                             PROFILES[0], {"/bin/x"}, {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"});
    const std::vector<std::string> tail(command.end() - 5, command.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--setenv=ZAV_RESOURCE_PROFILE=server-small",
                                              "--setenv=GLIBC_TUNABLES=glibc.malloc.hugetlb=1",
                                              "--property=CPUQuota=100%", "--", "/bin/x"}));
    EXPECT_NE(std::find(command.begin(), command.end(), "--property=RuntimeMaxSec=3"), command.end());
}

TEST_F(SystemdRoadTest, ShowParsesPropertiesAtTheFirstEquals) {
    write_file(dir / "bin/systemctl", "#!/bin/sh\necho LoadState=loaded\necho Result=a=b\necho junk\n", 0700);
    const auto properties = show_unit("zav-p11-00000000000000000000000000000000.service");
    EXPECT_EQ(properties.size(), 2u);
    EXPECT_EQ(properties.at("Result"), "a=b");
}

TEST(SystemdAbsentTest, WithoutAManagerSocketTheProcessGroupRunnerIsChosen) {
    TempDir dir;
    ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
    EXPECT_EQ(select_runner(), Runner::process_group);
}

}  // namespace
