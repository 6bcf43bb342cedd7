// Fuzz target: a spool line as the resender reads it back (one JSON point). Lines in the
// agent's own form take a fast reader: whatever the line, it must read exactly as the
// general reader reads it. A point that reads must write a line that reads back to the same
// point (a value of -0 may come back as 0: zero values are left out of the line).

#include <cmath>

#include "agent/funcs/metric.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = vexolt::fuzz::AsText(data, size);
  auto point = vexolt::funcs::FromJson(text);
  auto general = vexolt::funcs::FromJsonGeneral(text);
  vexolt::fuzz::Check(point.ok() == general.ok(), "the fast reader and the general reader disagree on a line");
  if (!point.ok()) return 0;
  vexolt::fuzz::Check(point->SerializeAsString() == general->SerializeAsString() &&
                          std::signbit(point->value()) == std::signbit(general->value()),
                      "the fast reader reads a line differently");
  auto line = vexolt::funcs::ToJson(*point);
  vexolt::fuzz::Check(line.ok(), "a point read from a line has no line form");
  auto back = vexolt::funcs::FromJson(*line);
  vexolt::fuzz::Check(back.ok(), "a written line does not read back");
  if (point->value() == 0) point->set_value(0);
  vexolt::fuzz::Check(back->SerializeAsString() == point->SerializeAsString(), "a written line reads back different");
  return 0;
}
