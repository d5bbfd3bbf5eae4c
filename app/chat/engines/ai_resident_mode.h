// How an engine is kept warm between turns (the resident engines use it; the engine table
// maps each kind to one).
#pragma once

#include <QString>

namespace torvane::app {

enum class ResidentMode { claudeStreamJson, codexAppServer, agyStreamJson, none };

QString toString(ResidentMode mode);

}  // namespace torvane::app
