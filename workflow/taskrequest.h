#pragma once
// Documents that tasks fetch or are given inline, and whether they must be
// signed. Declared here is what the task object and its argument readers
// use: the default signature decision and the decoder of inline JSON.
//
// This build links the stand-in (taskrequest_standin.cpp): a signature is
// required when the task has "store" or "authenticate" true, and such text
// is then refused with "Json_Error" and "Authenticate" (no signed document
// can be checked yet); any other text is read as plain JSON. Task web
// requests replace it.

#include "workflow/task.h"

// The callback Task_Create installs.
bool Task_DefaultAuthenticate(TaskStruct* task, void* user, bool* mustAuthenticate);
// Decodes JSON text into the target, honouring the signature decision; a
// refusal or a parse failure adds a "Json_Error" id and answers false.
bool Task_DecodeJSON(TaskStruct* task, const char* text, int length, void* target);
