/*
 * Checks emit_step, which sends one "step" event whose payload is compact JSON with name, status
 * and message in that order. Quotes in the message come out escaped. A sink that throws is
 * swallowed rather than passed on. Invalid UTF-8 bytes are replaced, not rejected.
 */
#include "platform/events.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// Keeps every emitted event name and payload in arrival order, so tests can compare the exact
// strings.
struct RecordingSink : EventSink {
  std::vector<std::pair<std::string, std::string>> events;
  void emit(std::string_view event, std::string payload) override {
    events.emplace_back(std::string(event), std::move(payload));
  }
};

// Fails on every delivery, so emit_step must absorb a throwing sink.
struct ThrowingSink : EventSink {
  void emit(std::string_view, std::string) override { throw std::runtime_error("window gone"); }
};

TEST(EmitStep, SendsTheStepEventAsCompactJsonInKeyOrder) {
  RecordingSink sink;
  emit_step(sink, "runtime", "running", "Downloading 3 of 7 \"parts\"");
  emit_step(sink, "done", "ok", "");
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].first, "step");
  // The inner quotes arrive as \" and there is no whitespace between keys and values.
  EXPECT_EQ(sink.events[0].second,
            R"({"name":"runtime","status":"running","message":"Downloading 3 of 7 \"parts\""})");
  EXPECT_EQ(sink.events[1].second, R"({"name":"done","status":"ok","message":""})");
}

TEST(EmitStep, ADeliveryFailureIsDropped) {
  ThrowingSink sink;
  EXPECT_NO_THROW(emit_step(sink, "install_pro", "error", "no disk"));
  // The null sink must be accepted as well.
  NullEventSink null_sink;
  EXPECT_NO_THROW(emit_step(null_sink, "done", "ok", ""));
}

TEST(EmitStep, InvalidUtf8InAMessageIsReplacedNotThrown) {
  RecordingSink sink;
  emit_step(sink, "runtime", "error", "bad \xFF name");
  ASSERT_EQ(sink.events.size(), 1u);
  // The lone 0xFF byte becomes EF BF BD, the UTF-8 encoding of U+FFFD, and the rest of the message
  // stays as it was.
  EXPECT_EQ(sink.events[0].second,
            "{\"name\":\"runtime\",\"status\":\"error\",\"message\":\"bad \xEF\xBF\xBD name\"}");
}

}  // namespace
}  // namespace quorvel
