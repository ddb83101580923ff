#include "Platform/Speech/SherpaOnnxLibrary.h"
#include "Platform/Speech/SpeechEngine.h"

#include <gtest/gtest.h>

// The build points HOSTVRN_SHERPA_ONNX_DIR at a library that reports another version: our
// structure layouts would not match it, so it must be refused, each time it is asked for.
TEST(SherpaOnnxLibrary, RefusesAnotherVersion) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            SherpaOnnxLibrary::load();
            ADD_FAILURE() << "a library of another version was accepted";
        } catch (const SpeechError &error) {
            EXPECT_EQ(error.message(),
                      QStringLiteral(
                          "The speech recognizer library has version 1.12.0; 1.13.8 is needed."));
        }
    }
}
