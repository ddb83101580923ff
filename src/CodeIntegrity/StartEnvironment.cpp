#include "CodeIntegrity/StartEnvironment.h"

#include "CodeIntegrity/LoadGuard.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <gnu/libc-version.h>
#include <optional>
#include <sys/auxv.h>
#include <unistd.h>

extern char **environ;

namespace hostvrn::integrity {

namespace {

// How the loader reads one variable.
struct LoaderReading {
    const char *name;
    const char *separators; // none: the whole value is one entry
    bool emptyIsCurrent;    // an empty entry is the current folder
    bool bareNameSearched;  // an entry without '/' is a library looked up in the search path
};

// ld.so (2.36) reads the first four before the program's first line; libc reads GCONV_PATH at
// the first character conversion and loads its modules from there.
constexpr LoaderReading loaderReadings[] = {
    {"LD_LIBRARY_PATH", ":;", true, false}, {"LD_PRELOAD", " :", false, true},
    {"LD_AUDIT", ":", false, true},         {"LD_ORIGIN_PATH", nullptr, false, false},
    {"GCONV_PATH", ":", false, false},
};

const LoaderReading *readingOf(std::string_view name) {
    for (const LoaderReading &reading : loaderReadings)
        if (name == reading.name)
            return &reading;
    return nullptr;
}

std::vector<std::string> entriesOf(const std::string &value, const LoaderReading &reading) {
    std::vector<std::string> entries;
    // An empty value is none: ld.so passes over an empty LD_LIBRARY_PATH.
    if (value.empty())
        return entries;
    if (!reading.separators) {
        entries.push_back(value);
        return entries;
    }
    std::size_t at = 0;
    while (true) {
        const std::size_t end = value.find_first_of(reading.separators, at);
        const std::string entry = value.substr(at, end == std::string::npos ? end : end - at);
        if (!entry.empty() || reading.emptyIsCurrent)
            entries.push_back(entry);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return entries;
}

// The loader's $LIB: the folder its libc came from, below "/" (or "/usr"), e.g.
// "lib/x86_64-linux-gnu"; none when it cannot be told.
std::optional<std::string> loaderLib() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void *>(&::gnu_get_libc_version), &info) || !info.dli_fname)
        return std::nullopt;
    std::string folder = info.dli_fname;
    const std::size_t slash = folder.find_last_of('/');
    if (folder.front() != '/' || slash == 0 || slash == std::string::npos)
        return std::nullopt;
    folder = folder.substr(1, slash - 1);
    if (folder.rfind("usr/", 0) == 0)
        folder.erase(0, 4);
    return folder;
}

std::optional<std::string> programFolder() {
    char real[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", real, sizeof real - 1);
    if (n <= 0)
        return std::nullopt;
    const std::string path(real, std::size_t(n));
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || path.front() != '/')
        return std::nullopt;
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The entry with its dynamic string tokens ($ORIGIN, $PLATFORM, $LIB, braced or not) replaced
// as the loader replaces them; none when one cannot be told. Any other '$' is kept as it is.
std::optional<std::string> expandTokens(const std::string &entry) {
    std::string out;
    for (std::size_t i = 0; i < entry.size(); ++i) {
        if (entry[i] != '$') {
            out += entry[i];
            continue;
        }
        static const char *const tokens[] = {"ORIGIN", "PLATFORM", "LIB"};
        std::size_t length = 0;
        const char *token = nullptr;
        for (const char *candidate : tokens) {
            const std::string name = candidate;
            const bool braced = entry.compare(i + 1, name.size() + 2, "{" + name + "}") == 0;
            const std::size_t after = i + 1 + name.size();
            const bool plain =
                entry.compare(i + 1, name.size(), name) == 0 &&
                (after >= entry.size() ||
                 !(std::isalnum(static_cast<unsigned char>(entry[after])) || entry[after] == '_'));
            if (braced || plain) {
                token = candidate;
                length = 1 + name.size() + (braced ? 2 : 0);
                break;
            }
        }
        if (!token) {
            out += '$';
            continue;
        }
        std::optional<std::string> value;
        if (token == tokens[0]) {
            value = programFolder();
        } else if (token == tokens[1]) {
            if (const auto platform = reinterpret_cast<const char *>(::getauxval(AT_PLATFORM)))
                value = std::string(platform);
        } else {
            value = loaderLib();
        }
        if (!value)
            return std::nullopt;
        out += *value;
        i += length - 1;
    }
    return out;
}

// `path` taken from `folder`, written plainly ("/home/ann/./lib/" is "/home/ann/lib"), to be
// read by a person.
std::string joined(const std::string &folder, const std::string &path) {
    std::string text = std::filesystem::path(folder + "/" + path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The place an entry names that others than root may change, if any.
std::optional<std::string> placeOthersMayChange(const std::string &entry,
                                                const LoaderReading &reading,
                                                const std::string &startFolder) {
    const std::optional<std::string> path = expandTokens(entry);
    if (!path)
        return entry;
    if (reading.bareNameSearched && path->find('/') == std::string::npos)
        return std::nullopt; // looked up in LD_LIBRARY_PATH, judged itself, and root's folders
    if (!path->empty() && path->front() == '/')
        return rootsPlace(*path, "/") ? std::nullopt : std::optional(joined("/", *path));
    const std::string here = path->empty() ? "." : *path;
    if (!rootsPlace(here, startFolder))
        return startFolder.empty() ? here : joined(startFolder, *path);
    if (!rootsPlace(here, "/"))
        return joined("/", *path);
    return std::nullopt;
}

} // namespace

bool rootsPlace(const std::string &path, const std::string &from) {
    if (path.empty())
        return false;
    if (path.front() == '/')
        return !unprotectedStep(path);
    if (from.empty() || from.front() != '/')
        return false;
    return !unprotectedStep(from + "/" + path);
}

bool loaderVariable(std::string_view name) {
    return readingOf(name) != nullptr;
}

std::vector<LoaderPlace> loaderPlacesOthersMayChange(const std::vector<std::string> &environment,
                                                     const std::string &startFolder) {
    std::vector<LoaderPlace> places;
    for (const std::string &item : environment) {
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = item.substr(0, equals);
        const LoaderReading *reading = readingOf(name);
        if (!reading)
            continue;
        bool named = false;
        for (const LoaderPlace &place : places)
            named = named || place.variable == name;
        if (named)
            continue; // a repeat: one place a variable is enough to say
        const std::string value = item.substr(equals + 1);
        std::optional<LoaderPlace> first;
        std::size_t refusing = 0, emptyRefusing = 0;
        for (const std::string &entry : entriesOf(value, *reading)) {
            if (const auto place = placeOthersMayChange(entry, *reading, startFolder)) {
                if (!first)
                    first = LoaderPlace{name, entry, *place, {}, false};
                ++refusing;
                emptyRefusing += entry.empty();
            }
        }
        if (!first)
            continue;
        // Only the empty entry a line such as "V=$V:/opt/x/lib" leaves at either end.
        if (refusing == 1 && emptyRefusing == 1 && reading->separators && value.size() > 1) {
            const auto separator = [&](char c) {
                return std::string_view(reading->separators).find(c) != std::string_view::npos;
            };
            if (separator(value.front()) && !separator(value[1])) {
                first->rest = value.substr(1);
                first->emptyFirst = true;
            } else if (separator(value.back()) && !separator(value[value.size() - 2])) {
                first->rest = value.substr(0, value.size() - 1);
            }
        }
        places.push_back(*first);
    }
    return places;
}

std::string listed(const std::vector<std::string> &names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

std::string loaderReason(const std::vector<LoaderPlace> &places, const std::string &program) {
    std::vector<std::string> clauses;
    for (const LoaderPlace &place : places) {
        std::string clause = place.variable + " names " + place.place;
        if (place.entry.empty())
            clause += " (an empty entry: the folder " + program + " was started in)";
        else if (place.entry != place.place)
            clause += " (its entry \"" + place.entry + "\")";
        clauses.push_back(clause);
    }
    return listed(clauses) +
           ", which others than root may change: code the loader takes from there would run "
           "inside " +
           program + ".";
}

std::string emptyEntryAdvice(const std::vector<LoaderPlace> &places) {
    std::string text;
    for (const LoaderPlace &place : places) {
        if (place.rest.empty())
            continue;
        const std::string &name = place.variable;
        // Shell and environment.d alike expand ${V:+...} only where V is set and not empty.
        const std::string usual = place.emptyFirst ? name + "=$" + name + ":" + place.rest
                                                   : name + "=" + place.rest + ":$" + name;
        const std::string written =
            place.emptyFirst ? name + "=${" + name + ":+$" + name + ":}" + place.rest
                             : name + "=" + place.rest + "${" + name + ":+:$" + name + "}";
        text += (text.empty() ? "" : " ") + name +
                " may stay set without its empty entry, which a line such as " + usual +
                " makes where " + name + " was not set before: write that line " + written + ".";
    }
    return text;
}

std::string loaderRefusal(const std::vector<LoaderPlace> &places, const std::string &program,
                          const std::string &without) {
    std::vector<std::string> names;
    for (const LoaderPlace &place : places)
        names.push_back(place.variable);
    const std::string advice = emptyEntryAdvice(places);
    return loaderReason(places, program) + " Start " + program + " without " + listed(names) +
           ": " + without + (advice.empty() ? "" : " " + advice);
}

std::vector<std::string> processEnvironment() {
    std::vector<std::string> entries;
    for (char **entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

std::string currentFolder() {
    char here[PATH_MAX];
    if (!::getcwd(here, sizeof here) || here[0] != '/')
        return {};
    return here;
}

} // namespace hostvrn::integrity
