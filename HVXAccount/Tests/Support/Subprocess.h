// The helper processes and temporary directories of the harness, under the test support's names.
#pragma once

#include "HVXAccount/Harness/Subprocess.h"
#include "HVXAccount/Harness/TemporaryDirectory.h"

namespace hvx::test {

using harness::BackgroundProcess;
using harness::currentExecutablePath;
using harness::EnvironmentChanges;
using harness::ProcessResult;
using harness::runProcess;
using harness::TemporaryDirectory;

}  // namespace hvx::test
