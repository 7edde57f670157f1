// What a built shared library shows the dynamic linker: the symbols it defines for others, and
// the symbols its relocations have the linker look up in the process when it is loaded.
#pragma once

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testing/support/child_process.h"

namespace vorna::testing {

// The names (without their versions) of the dynamic symbols `library` defines.
inline std::set<std::string> definedDynamicSymbols(const std::string& library) {
    const auto listing = runCommand("nm -D --defined-only '" + library + "' 2>/dev/null");
    std::set<std::string> names;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) names.insert(name.substr(0, name.find('@')));
    }
    return names;
}

// The names of the symbols `library`'s dynamic relocations name. Each is looked up in the
// process at load, where a definition of the application or of a library loaded earlier comes
// before the library's own.
inline std::set<std::string> symbolsLookedUpAtLoad(const std::string& library) {
    // "readelf -rW" entry lines read "<offset> <info> <type> <value> <name> + <addend>";
    // relative ones name no symbol.
    const auto listing = runCommand("readelf -rW '" + library + "' 2>/dev/null");
    std::set<std::string> names;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string offset, info, type, value, name;
        if (!(fields >> offset >> info >> type >> value >> name)) continue;
        if (type.rfind("R_", 0) != 0 || name == "+") continue;
        names.insert(name.substr(0, name.find('@')));
    }
    return names;
}

// The symbols `library` defines and yet looks up at load: calls (or references) inside the
// library that an application's definition of the same name would take over.
inline std::set<std::string> ownSymbolsLookedUpAtLoad(const std::string& library) {
    const std::set<std::string> defined = definedDynamicSymbols(library);
    std::set<std::string> own;
    for (const std::string& name : symbolsLookedUpAtLoad(library)) {
        if (defined.count(name)) own.insert(name);
    }
    return own;
}

// The functions the headers under `folder` declare with VORNA_EXPORT: what a library built from
// that folder's code is meant to export.
inline std::set<std::string> exportMarkedFunctions(const std::filesystem::path& folder) {
    // The name is the last word before the first parenthesis after the macro.
    static const std::regex declaration(R"(VORNA_EXPORT\b[^;{(]*?\b(\w+)\s*\()");
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().extension() != ".h") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string content = text.str();
        for (std::sregex_iterator it(content.begin(), content.end(), declaration), end; it != end;
             ++it) {
            // The macro's own lines (#define, #ifndef) declare nothing.
            const size_t lineStart = content.rfind('\n', static_cast<size_t>(it->position())) + 1;
            if (content[content.find_first_not_of(" \t", lineStart)] == '#') continue;
            names.insert((*it)[1].str());
        }
    }
    return names;
}

// The names in `exported` that `expected` lacks ("+ name"), and those in `expected` that
// `exported` lacks ("- name"), one a line; empty when the two agree.
inline std::string exportDifferences(const std::set<std::string>& exported,
                                     const std::set<std::string>& expected) {
    std::string lines;
    for (const std::string& name : exported) {
        if (!expected.count(name)) lines += "+ " + name + "\n";
    }
    for (const std::string& name : expected) {
        if (!exported.count(name)) lines += "- " + name + "\n";
    }
    return lines;
}

}  // namespace vorna::testing
