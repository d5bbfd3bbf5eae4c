#pragma once
#include "app/chat/attachments/await_cancellable.h"
