#pragma once
#include "app/chat/await_cancellable.h"
