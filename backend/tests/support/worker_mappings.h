#pragma once
// What a job worker has mapped once it is ready: the files of its
// /proc/<pid>/maps, read while it waits on a fresh SQLite job database,
// before it is stopped again. Tests of what a process leaves out of its
// start read them.
#include <gtest/gtest.h>

#include <string>

#include "support/job_database.h"
#include "support/proc_files.h"
#include "support/programs.h"
#include "zav_worker/cli.h"

namespace test_support {

inline std::string ready_worker_mappings() {
    JobDatabase database;
    RunningProgram worker(zav_worker_command(zav_worker::WORKER_MODULE));
    worker.write(R"({"kind": "sqlite", "path": ")" + database.path().string() + "\"}\n");
    EXPECT_EQ(worker.line_within(30.0), "{\"ready\": true}");
    const std::string maps = process_file_text("/proc/" + std::to_string(worker.process().pid()) + "/maps");
    worker.close_input();
    EXPECT_EQ(worker.exit_within(30.0), zav_worker::WORKER_EXIT_OK);
    EXPECT_NE(maps.find("/zav"), std::string::npos) << "the worker's mappings were not read";
    return maps;
}

}  // namespace test_support
