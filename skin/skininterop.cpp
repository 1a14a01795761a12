/*
 * Creates the skin's script objects by class name and offers the extraction task type to
 * workflows. SkinInterop_CreateInstance finds the name in kSkinClasses and calls that row's create
 * function, which obtains a handle and passes it to Made, the one place that fills the caller's
 * outputs. Apart from that, two notification observers turn the sender's id into a workflow and
 * call its register or unregister function through the workflow's own function table.
 */
#include "skin/skininterop.h"

#include <cstring>

#include "build/skin/_directorysize.h"
#include "build/skin/_httprequest.h"
#include "build/skin/_skinapp.h"
#include "build/skin/_skinfileextract.h"
#include "build/skin/_skinwindow.h"
#include "build/skin/_textfilereader.h"
#include "build/skin/_textfilewriter.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/interop.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/str.h"
#include "skin/directorysize.h"
#include "skin/httprequest.h"
#include "skin/skinapp.h"
#include "skin/skinfileextract.h"
#include "skin/skinwindow.h"
#include "skin/textfile.h"
#include "workflow/tasktype.h"
#include "workflow/workflow.h"

namespace {

// The factory's parameters in one bundle. The pointers are to the caller's variables, so it must
// not outlive the call.
struct Outputs {
  void* requester;
  char* id;
  int id_size;
  InteropInvokeFunction* invoke;
  InteropReleaseFunction* release;
  InteropProcessFunction* process;
  void** context;
};

// The reference held by handle passes to *out.context, and the release function stored beside it
// is what gives it back. The two must therefore match: a create function that adds no reference
// needs a release that drops none, as with ReleaseSkinApp.
bool Made(const Outputs& out, void* handle, InteropInvokeFunction invoke, InteropReleaseFunction release,
          InteropProcessFunction process) {
  *out.invoke = invoke;
  *out.release = release;
  *out.process = process;
  *out.context = handle;
  // The id is optional. The size test also keeps a negative size from turning into a huge one in
  // the cast.
  if (out.id && out.id_size > 0)
    String_CopyLength(out.id, Class_ConvertToInstanceId(handle), static_cast<size_t>(out.id_size));
  return true;
}

// The application lives for the process: a page's object holds no
// reference to it.
int ReleaseSkinApp(void** context) {
  if (context) *context = nullptr;
  return 0;
}

bool CreateSkinApp(const Outputs& out) {
  return Made(out, SkinApp_GetScriptContext(), SkinApp_Invoke, ReleaseSkinApp, nullptr);
}

// A page drives only the window that hosts it: the requester.
bool CreateSkinWindow(const Outputs& out) {
  void* window = out.requester;
  // The class id is read straight from the head of the object, so a requester that is not null
  // must point to something that begins with a ClassStruct.
  if (!window || static_cast<const ClassStruct*>(window)->class_id != kSkinWindowClassId) {
    core::LogDebug("SkinWindow requested by a page outside a skin window");
    return false;
  }
  // The window already exists, so a reference is added to balance the SkinWindow_Release made when
  // the page lets go.
  return Made(out, SkinWindow_AddRef(window), SkinWindow_Invoke, SkinWindow_Release, nullptr);
}

bool CreateTextFileReader(const Outputs& out) {
  return Made(out, TextFileReader_Create(), TextFileReader_Invoke, TextFileReader_Release, nullptr);
}

bool CreateTextFileWriter(const Outputs& out) {
  return Made(out, TextFileWriter_Create(), TextFileWriter_Invoke, TextFileWriter_Release, nullptr);
}

// The process function matters here: after a reset, SkinFileExtract_Start queues no step, and the
// run begins only when something calls SkinFileExtract_Process.
bool CreateSkinFileExtract(const Outputs& out) {
  return Made(out, SkinFileExtract_Create(), SkinFileExtract_Invoke, SkinFileExtract_Release,
              SkinFileExtract_Process);
}

bool CreateHttpRequest(const Outputs& out) {
  return Made(out, HttpRequest_Create(), HttpRequest_Invoke, HttpRequest_Release, HttpRequest_Process);
}

bool CreateDirectorySize(const Outputs& out) {
  return Made(out, DirectorySize_Create(), DirectorySize_Invoke, DirectorySize_Release, nullptr);
}

struct SkinClass {
  const char* name;
  bool (*create)(const Outputs& out);
};

// A new script class needs a create function and a row here; the lookup goes by this table alone.
constexpr SkinClass kSkinClasses[] = {
    {"QVX.SkinApp", CreateSkinApp},
    {"QVX.SkinWindow", CreateSkinWindow},
    {"QVX.TextFileReader", CreateTextFileReader},
    {"QVX.TextFileWriter", CreateTextFileWriter},
    {"QVX.SkinFileExtract", CreateSkinFileExtract},
    {"QVX.HttpRequest", CreateHttpRequest},
    {"QVX.DirectorySize", CreateDirectorySize},
};

// The workflow named by a notification's sender, or null.
Workflow* WorkflowOf(const char* sender) {
  // A null or empty sender gives null. An id that resolves to an object of another class is turned
  // away by the class id test, since its memory has no workflow function table.
  void* handle = sender && *sender ? Class_ConvertFromInstanceId(sender) : nullptr;
  if (!handle || static_cast<const ClassStruct*>(handle)->class_id != kWorkflowClassId) return nullptr;
  return static_cast<Workflow*>(handle);
}

// The handler slots of the workflow's own function table.
using HandlerSlot = bool (*)(Workflow*, const ITask*);
// The pointer to the table lies directly behind the ClassStruct at the head of the workflow, and
// memcpy reads it without needing the definition of Workflow. The cast is right only for entries
// with the HandlerSlot signature.
HandlerSlot Slot(Workflow* workflow, int index) {
  const void* const* table = nullptr;
  std::memcpy(&table, reinterpret_cast<const char*>(workflow) + sizeof(ClassStruct), sizeof(table));
  core::CheckPointer(table);
  return reinterpret_cast<HandlerSlot>(const_cast<void*>(table[index]));
}

// Positions counted from 0, which have to follow the order of the workflow's table. A wrong one
// would call some other function with these arguments.
constexpr int kRegisterTaskHandlerSlot = 4;
constexpr int kUnregisterTaskHandlerSlot = 5;

// Only the workflow that sent the notification gets the record; a sender that is no workflow is
// passed over.
bool OnRegister(void*, const char*, const char*, const char* sender, void*) {
  if (Workflow* workflow = WorkflowOf(sender))
    Slot(workflow, kRegisterTaskHandlerSlot)(workflow, SkinFileExtract_GetTaskRecord());
  return true;
}

// Hands over the same record pointer as OnRegister did.
bool OnUnregister(void*, const char*, const char*, const char* sender, void*) {
  if (Workflow* workflow = WorkflowOf(sender))
    Slot(workflow, kUnregisterTaskHandlerSlot)(workflow, SkinFileExtract_GetTaskRecord());
  return true;
}

}  // namespace

bool SkinInterop_CreateInstance(const char* className, char* idBuffer, int idSize, void* requester,
                                InteropExecuteFunction,
                                InteropInvokeFunction* invoke, InteropReleaseFunction* release,
                                InteropProcessFunction* process, void** context) {
  Interop_BeginCreateInstance(className, invoke, release, process, context);
  for (const SkinClass& entry : kSkinClasses) {
    // An exact comparison, case included; className must not be null.
    if (std::strcmp(className, entry.name) != 0) continue;
    // The braces fill Outputs by position, so a change in the order of its fields has to be made
    // here as well.
    return entry.create(Outputs{requester, idBuffer, idSize, invoke, release, process, context});
  }
  return false;
}

bool SkinInterop_Init() {
  NotificationCenter_AddObserver("Workflow", "RegisterTaskHandlers", nullptr, OnRegister);
  NotificationCenter_AddObserver("Workflow", "UnregisterTaskHandlers", nullptr, OnUnregister);
  return true;
}

// Names the same events, arguments and callbacks as SkinInterop_Init, so that each observer added
// there is found again.
bool SkinInterop_Remove() {
  NotificationCenter_RemoveObserver("Workflow", "RegisterTaskHandlers", nullptr, OnRegister);
  NotificationCenter_RemoveObserver("Workflow", "UnregisterTaskHandlers", nullptr, OnUnregister);
  return true;
}
