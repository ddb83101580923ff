#pragma once

// Our own declarations of the parts of the sherpa-onnx C interface the recognizer uses,
// pinned to the library version we ship (1.13.8). The library is loaded at run time, so
// these are only layouts and function types; the offsets below were checked against
// that build and must be checked again before the pinned version changes.

#include <cstddef>
#include <cstdint>

namespace SherpaOnnx {

inline constexpr const char *pinnedVersion = "1.13.8";

struct FeatureConfig {
    int32_t sampleRate;
    int32_t featureDim;
};

struct TransducerModelConfig {
    const char *encoder;
    const char *decoder;
    const char *joiner;
};

struct OneFileModelConfig {
    const char *model;
};

struct WhisperModelConfig {
    const char *encoder;
    const char *decoder;
    const char *language;
    const char *task;
    int32_t tailPaddings;
    int32_t enableTokenTimestamps;
    int32_t enableSegmentTimestamps;
};

struct SenseVoiceModelConfig {
    const char *model;
    const char *language;
    int32_t useItn;
};

struct MoonshineModelConfig {
    const char *preprocessor;
    const char *encoder;
    const char *uncachedDecoder;
    const char *cachedDecoder;
    const char *mergedDecoder;
};

struct EncoderDecoderModelConfig {
    const char *encoder;
    const char *decoder;
};

struct CanaryModelConfig {
    const char *encoder;
    const char *decoder;
    const char *srcLang;
    const char *tgtLang;
    int32_t usePnc;
};

struct FunAsrNanoModelConfig {
    const char *encoderAdaptor;
    const char *llm;
    const char *embedding;
    const char *tokenizer;
    const char *systemPrompt;
    const char *userPrompt;
    int32_t maxNewTokens;
    float temperature;
    float topP;
    int32_t seed;
    const char *language;
    int32_t itn;
    const char *hotwords;
};

// In 1.13.8 this ends at hotwords (no aligner fields yet).
struct Qwen3AsrModelConfig {
    const char *convFrontend;
    const char *encoder;
    const char *decoder;
    const char *tokenizer;
    int32_t maxTotalLen;
    int32_t maxNewTokens;
    float temperature;
    float topP;
    int32_t seed;
    const char *hotwords;
};

struct CohereTranscribeModelConfig {
    const char *encoder;
    const char *decoder;
    const char *language;
    int32_t usePunct;
    int32_t useItn;
};

struct OfflineModelConfig {
    TransducerModelConfig transducer;
    OneFileModelConfig paraformer;
    OneFileModelConfig nemoCtc;
    WhisperModelConfig whisper;
    OneFileModelConfig tdnn;
    const char *tokens;
    int32_t numThreads;
    int32_t debug;
    const char *provider;
    const char *modelType;
    const char *modelingUnit;
    const char *bpeVocab;
    const char *telespeechCtc;
    SenseVoiceModelConfig senseVoice;
    MoonshineModelConfig moonshine;
    EncoderDecoderModelConfig fireRedAsr;
    OneFileModelConfig dolphin;
    OneFileModelConfig zipformerCtc;
    CanaryModelConfig canary;
    OneFileModelConfig wenetCtc;
    OneFileModelConfig omnilingual;
    OneFileModelConfig medasr;
    FunAsrNanoModelConfig funasrNano;
    OneFileModelConfig fireRedAsrCtc;
    Qwen3AsrModelConfig qwen3Asr;
    CohereTranscribeModelConfig cohereTranscribe;
};

struct OfflineLmConfig {
    const char *model;
    float scale;
};

struct HomophoneReplacerConfig {
    const char *dictDir;
    const char *lexicon;
    const char *ruleFsts;
};

// In 1.13.8 this ends at the homophone replacer (no FST decoder block yet).
struct OfflineRecognizerConfig {
    FeatureConfig featConfig;
    OfflineModelConfig modelConfig;
    OfflineLmConfig lmConfig;
    const char *decodingMethod;
    int32_t maxActivePaths;
    const char *hotwordsFile;
    float hotwordsScore;
    const char *ruleFsts;
    const char *ruleFars;
    float blankPenalty;
    HomophoneReplacerConfig hr;
};

// Allocated and freed by the library; we read the leading fields only.
struct OfflineRecognizerResult {
    const char *text;
    float *timestamps; // token start times in seconds; may be null
    int32_t count;
    const char *tokens;
    const char *const *tokensArr;
    const char *json;
    const char *lang;
    const char *emotion;
    const char *event;
    float *durations; // token durations in seconds; may be null
};

// The offsets the 1.13.8 library reads (checked against its machine code).
static_assert(offsetof(OfflineRecognizerConfig, modelConfig) == 0x8);
static_assert(offsetof(OfflineRecognizerConfig, modelConfig.tokens) == 0x68);
static_assert(offsetof(OfflineRecognizerConfig, modelConfig.modelType) == 0x80);
static_assert(offsetof(OfflineRecognizerConfig, modelConfig.canary.usePnc) == 0x120);
static_assert(offsetof(OfflineRecognizerConfig, modelConfig.funasrNano.hotwords) == 0x190);
static_assert(offsetof(OfflineRecognizerConfig, modelConfig.qwen3Asr.hotwords) == 0x1d8);
static_assert(offsetof(OfflineRecognizerConfig, modelConfig.cohereTranscribe.useItn) == 0x1fc);
static_assert(offsetof(OfflineRecognizerConfig, lmConfig) == 0x200);
static_assert(offsetof(OfflineRecognizerConfig, decodingMethod) == 0x210);
static_assert(offsetof(OfflineRecognizerConfig, blankPenalty) == 0x240);
static_assert(offsetof(OfflineRecognizerConfig, hr.ruleFsts) == 0x258);
static_assert(sizeof(OfflineRecognizerConfig) == 0x260);
static_assert(offsetof(OfflineRecognizerResult, count) == 0x10);
static_assert(offsetof(OfflineRecognizerResult, tokensArr) == 0x20);
static_assert(offsetof(OfflineRecognizerResult, durations) == 0x48);

struct OfflineRecognizer;
struct OfflineStream;

extern "C" {
using GetVersionStrFn = const char *(*)();
using CreateOfflineRecognizerFn = const OfflineRecognizer *(*)(const OfflineRecognizerConfig *);
using DestroyOfflineRecognizerFn = void (*)(const OfflineRecognizer *);
using CreateOfflineStreamFn = const OfflineStream *(*)(const OfflineRecognizer *);
using DestroyOfflineStreamFn = void (*)(const OfflineStream *);
using AcceptWaveformOfflineFn = void (*)(const OfflineStream *, int32_t sampleRate,
                                         const float *samples, int32_t n);
using DecodeOfflineStreamFn = void (*)(const OfflineRecognizer *, const OfflineStream *);
using GetOfflineStreamResultFn = const OfflineRecognizerResult *(*)(const OfflineStream *);
using DestroyOfflineRecognizerResultFn = void (*)(const OfflineRecognizerResult *);
}

} // namespace SherpaOnnx
