/*
 * Checks a word's normalised text against the built-in default words, and masks profane words in
 * captions.
 */
#include "TranscriptWord.h"

#include "ProfanityEntry.h"

bool TranscriptWord::profane() const {
    return ProfanityEntry::defaultWords().contains(ProfanityEntry::normalize(text));
}

QString TranscriptWord::caption(bool filterProfanity) const {
    if (filterProfanity && profane()) {
        return QStringLiteral("*%#!");
    }
    return text;
}
