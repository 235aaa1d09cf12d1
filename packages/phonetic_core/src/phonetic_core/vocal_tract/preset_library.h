#pragma once
// Preset libraries: up to 100 named sets of named configurations, one set
// active, each with its favourites; their validation, the set edits and
// `LibraryProfile`, the shared meaning of every profile store. A store
// implements raw reading and writing and the reading of its older
// single-list storage; everything else happens here.
//
// Typical use:
//   class Store : public LibraryProfile { ... the four storage operations ... };
//   nlohmann::ordered_json lib = store.load_library(engine);
//   store.save_library(engine, edit_library(engine, lib, {{"action", "create"}, {"name", "课堂"}}));
//
// Failures: std::invalid_argument with the user-facing text.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "phonetic_core/vocal_tract/session.h"

namespace phonetic_core::vocal_tract {

class Engine;

inline constexpr std::size_t MAX_LIBRARY_SETS = 100;
inline constexpr std::size_t MAX_SET_PRESETS = 2000;
inline constexpr std::size_t MAX_FAVORITES = 500;
inline constexpr std::size_t MAX_LIBRARY_BYTES = 8000000;
inline constexpr const char* DEFAULT_SET_NAME = "默认构型";

const nlohmann::ordered_json& default_favorites();

// JSON text with ", " and ": ", UTF-8, refusing non-finite numbers: the
// form in which libraries, packs and documents are stored and measured.
std::string spaced_json(const nlohmann::ordered_json& value);
// 32 lower-case hexadecimal digits of a random (version 4) UUID.
std::string random_id();

std::string preset_name(const nlohmann::json& value, std::size_t limit = 80);
nlohmann::ordered_json validate_presets(const Engine& engine, const nlohmann::json& list, bool unique = false);
nlohmann::ordered_json favorites(const nlohmann::json& list);
nlohmann::ordered_json initial_library(const nlohmann::ordered_json& presets, const nlohmann::ordered_json& favorites);
nlohmann::ordered_json& active_set(nlohmann::ordered_json& library);
nlohmann::ordered_json validate_library(const Engine& engine, const nlohmann::json& library);
nlohmann::ordered_json edit_library(const Engine& engine, const nlohmann::json& library, const nlohmann::json& operation);

class LibraryProfile : public ProfilePort {
public:
    nlohmann::ordered_json load_library(Engine& engine) override;
    nlohmann::ordered_json save_library(Engine& engine, const nlohmann::json& library) override;
    nlohmann::ordered_json load_presets(Engine& engine) override;
    nlohmann::ordered_json save_presets(Engine& engine, const nlohmann::json& presets) override;
    nlohmann::ordered_json load_favorites() override;
    nlohmann::ordered_json save_favorites(Engine& engine, const nlohmann::json& ids) override;

protected:
    virtual nlohmann::ordered_json read_library_raw() = 0;  // null when none is stored
    virtual void write_library_raw(const nlohmann::ordered_json& library) = 0;
    virtual nlohmann::ordered_json legacy_presets(const Engine& engine) = 0;
    virtual nlohmann::ordered_json legacy_favorites() = 0;
};

}  // namespace phonetic_core::vocal_tract
