/*
 * Entry point: passes argc and argv to agent::Main and exits with its result.
 */
#include "agent/agent.h"

int main(int argc, char** argv) { return vexolt::agent::Main(argc, argv); }
