/*
 * Exposes the VEXOLT_COMMIT_NO macro from build_revision.h as a string view.
 */
#include "agent/version.h"

#include "build_revision.h"

namespace vexolt::agent {

std::string_view CommitNo() { return VEXOLT_COMMIT_NO; }

}  // namespace vexolt::agent
