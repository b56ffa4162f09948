// Multi-stream host interface: streams are declared one by one, folded into one EncodeParam and
// written through the single-stream slots. Only GetFileMultiStreamFormats is exported; the six
// operations are reached through the slots of the descriptors it returns.
#pragma once

#include "AviInterface.h"

extern "C" MX_VORE_EXPORT const FileFormatDesc* GetFileMultiStreamFormats();
