/*
 * Tests DocumentGate, which holds the effects passed for a document until judge gives that
 * document a verdict. Acceptance runs the queued effects in order and refusal drops them. The
 * first verdict is final. Further tests cover dropping large queued effects when too much waits,
 * and stopping when an effect destroys the gate.
 */
#include "Platform/Web/DocumentGate.h"

#include <gtest/gtest.h>

namespace {

using Verdict = DocumentGate::Verdict;

TEST(DocumentGate, WhatADocumentAsksWaitsForItsVerdictInOrder) {
    const struct {
        const char *name;
        Verdict verdict;
        QStringList done;
    } cases[] = {
        {"accepted", Verdict::accepted, {"post", "alert", "close", "later"}},
        {"refused", Verdict::refused, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DocumentGate gate;
        QStringList done;
        // record captures the name by value and done by reference, so each queued effect appends
        // its own name when it runs.
        const auto record = [&](const QString &what) { return [&done, what] { done << what; }; };
        for (const char *what : {"post", "alert", "close"})
            gate.pass("doc", record(what));
        // The empty document is never judged, so "nobody" must never appear in done.
        gate.pass("", record("nobody"));
        EXPECT_TRUE(done.isEmpty());
        gate.judge("doc", c.verdict);
        // Given once: a later verdict changes nothing.
        gate.judge("doc", c.verdict == Verdict::accepted ? Verdict::refused : Verdict::accepted);
        // After acceptance a new effect runs at once; after refusal it is dropped.
        gate.pass("doc", record("later"));
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(gate.verdict("doc"), c.verdict);
    }
}

TEST(DocumentGate, LargeEffectsGiveWayFirstWhenTooMuchWaits) {
    DocumentGate gate;
    QStringList done;
    gate.pass("doc", [&] { done << "state"; }, 10);
    // 600 effects of 8192 bytes come to 4,915,200 bytes, far over the 2,097,152 the last check
    // allows to run (256 pictures). Pictures must therefore be dropped while the small state
    // effects at both ends survive.
    for (int i = 0; i < 600; ++i)
        gate.pass("doc", [&] { done << "picture"; }, 8192);
    gate.pass("doc", [&] { done << "last state"; }, 10);
    gate.judge("doc", Verdict::accepted);
    ASSERT_GE(done.size(), 3);
    EXPECT_EQ(done.first(), "state");
    EXPECT_EQ(done.last(), "last state");
    EXPECT_LE(done.count("picture") * 8192, 2 * 1024 * 1024);
}

// An owner may end the page (and its gate) from what a document asked: the rest goes.
TEST(DocumentGate, AnEffectThatEndsTheGateStopsTheRest) {
    auto gate = std::make_unique<DocumentGate>();
    int done = 0;
    gate->pass("doc", [&] {
        ++done;
        // Resetting the unique_ptr destroys the gate while judge is still running its queue; the
        // second effect must then not run.
        gate.reset();
    });
    gate->pass("doc", [&] { ++done; });
    gate->judge("doc", Verdict::accepted);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(gate, nullptr);
}

} // namespace
