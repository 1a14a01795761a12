#pragma once
// Names of the web layer's error codes, as task errors spell them
// ("WebGet_Error_XML"). A stand-in until the web layer's code table lands;
// then this header gives way to that module's.

// The name of a web error code; "Unknown" for a code this build cannot name.
const char* WebGet_TranslateError(int code);
