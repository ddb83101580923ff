#pragma once

#include <string>
#include <string_view>
#include <vector>

// The environment a program is started with, judged by the rule for code: the dynamic loader
// reads some variables before the program's first line, and loads code from the places they
// name. Both the application and the camera service refuse to run when one of those names a
// place others than root may change, so the two cannot judge a start differently.
namespace hostvrn::integrity {

// Whether the place a path names is root's alone by the rule loads are held to
// (unprotectedStep in LoadGuard.h): it, every folder and link on the way to it, and where the
// links lead, belong to root and nobody else may change them; a place not made yet lies in a
// folder nobody else may write into. A relative path is taken from the folder `from`; none is
// root's when `from` is empty (not known).
bool rootsPlace(const std::string &path, const std::string &from);

// The variables through which the dynamic loader, and libc after it, read code: LD_PRELOAD,
// LD_AUDIT, LD_LIBRARY_PATH, LD_ORIGIN_PATH and GCONV_PATH.
bool loaderVariable(std::string_view name);

// A loader variable's entry that names a place others than root may change.
struct LoaderPlace {
    std::string variable;
    std::string entry; // as given; empty for an empty entry, which is the current folder
    std::string place; // the place judged, from the start folder where the entry is relative
    // Where the one entry that refuses the variable is empty and stands first or last in its
    // value, as "V=$V:/opt/x/lib" leaves it where V was not set: the value without it
    // ("/opt/x/lib"); empty otherwise.
    std::string rest;
    bool emptyFirst = false; // the empty entry stands first (else last)
};

// Every loader variable of `environment` ("NAME=value" entries, repeats included) that names a
// place others than root may change, as the loader reads it: its separators, an empty entry of
// LD_LIBRARY_PATH as the current folder, $ORIGIN, $PLATFORM and $LIB as this process's own, a
// bare library name as one looked up in the search path. A relative or empty entry is taken from
// `startFolder` (the current folder when the program was started, where the loader read it) and
// from "/" (where libraries look it up once the program has moved there). An empty value is
// no entry (the loader passes over it). One a variable, in the order given.
std::vector<LoaderPlace> loaderPlacesOthersMayChange(const std::vector<std::string> &environment,
                                                     const std::string &startFolder);

// Why `places` (not empty) refuse `program` its start: every variable and what it names.
std::string loaderReason(const std::vector<LoaderPlace> &places, const std::string &program);

// How to write the line that sets a variable refused only for one empty entry at either end of
// its value without that entry, for each such variable of `places`; empty when there is none.
std::string emptyEntryAdvice(const std::vector<LoaderPlace> &places);

// The sentence that refuses `program` its start for `places` (not empty): loaderReason(),
// `without`, how to start without them, and emptyEntryAdvice().
std::string loaderRefusal(const std::vector<LoaderPlace> &places, const std::string &program,
                          const std::string &without);

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string> &names);

// The entries of this process's environment, in order.
std::vector<std::string> processEnvironment();

// The current folder; empty when it cannot be told (removed, or not readable).
std::string currentFolder();

} // namespace hostvrn::integrity
