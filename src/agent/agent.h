#pragma once

namespace vexolt::agent {

// The program: command line, then version, update mode or the agent's start-up and run.
int Main(int argc, char** argv);

}  // namespace vexolt::agent
