// A test's own folder for the files it writes, ZB_TEST_WORK/<test name>,
// made on first use, so that no two tests meet in one folder. The target
// defines ZB_TEST_WORK as a folder inside the build tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

inline std::filesystem::path work_dir() {
    const std::filesystem::path dir =
        std::filesystem::path(ZB_TEST_WORK) /
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir);
    return dir;
}
