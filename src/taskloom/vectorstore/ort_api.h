/* The part of ONNX Runtime's C function table this code base calls.
 *
 * The runtime is loaded with dlopen at run time, so nothing here is linked:
 * OrtGetApiBase() is looked up by name and hands out the table. The table
 * only ever grows at its end, so a table of a later version keeps these
 * slots where they are; the slots we never call are kept as opaque padding
 * so that every named entry sits at its index. */
#ifndef VT_ORT_API_H
#define VT_ORT_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the table this layout was written against (the pinned
 * library, 1.31.x). GetApi returns NULL for a version the library lacks. */
#define VT_ORT_API_VERSION 31u

typedef struct OrtStatus OrtStatus; /* NULL means success */
typedef struct OrtEnv OrtEnv;
typedef struct OrtSession OrtSession;
typedef struct OrtSessionOptions OrtSessionOptions;
typedef struct OrtRunOptions OrtRunOptions;
typedef struct OrtValue OrtValue;
typedef struct OrtMemoryInfo OrtMemoryInfo;
typedef struct OrtTypeInfo OrtTypeInfo;
typedef struct OrtTensorTypeAndShapeInfo OrtTensorTypeAndShapeInfo;
typedef struct OrtAllocator OrtAllocator;

typedef enum VtOrtLoggingLevel {
  VT_ORT_LOGGING_VERBOSE = 0,
  VT_ORT_LOGGING_INFO = 1,
  VT_ORT_LOGGING_WARNING = 2,
  VT_ORT_LOGGING_ERROR = 3,
  VT_ORT_LOGGING_FATAL = 4
} VtOrtLoggingLevel;

typedef enum VtOrtErrorCode { VT_ORT_OK = 0, VT_ORT_FAIL = 1 } VtOrtErrorCode;

/* Tensor element types (the ONNX TensorProto numbering). */
typedef enum VtOrtElementType {
  VT_ORT_ELEMENT_UNDEFINED = 0,
  VT_ORT_ELEMENT_FLOAT = 1,
  VT_ORT_ELEMENT_INT64 = 7
} VtOrtElementType;

typedef enum VtOrtAllocatorType { VT_ORT_DEVICE_ALLOCATOR = 0, VT_ORT_ARENA_ALLOCATOR = 1 } VtOrtAllocatorType;
typedef enum VtOrtMemType { VT_ORT_MEM_DEFAULT = 0 } VtOrtMemType;

typedef struct VtOrtApi {
  /* 0 */ OrtStatus* (*CreateStatus)(int code, const char* msg);
  /* 1 */ int (*GetErrorCode)(const OrtStatus* status);
  /* 2 */ const char* (*GetErrorMessage)(const OrtStatus* status);
  /* 3 */ OrtStatus* (*CreateEnv)(int logging_level, const char* logid, OrtEnv** out);
  /* 4..6: CreateEnvWithCustomLogger, EnableTelemetryEvents, DisableTelemetryEvents */
  void* unused_4_6[3];
  /* 7 */ OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                                      OrtSession** out);
  /* 8 */ OrtStatus* (*CreateSessionFromArray)(const OrtEnv* env, const void* model_data, size_t model_data_length,
                                               const OrtSessionOptions* options, OrtSession** out);
  /* 9 */ OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                            const OrtValue* const* inputs, size_t input_len, const char* const* output_names,
                            size_t output_names_len, OrtValue** outputs);
  /* 10 */ OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
  /* 11..23: model file path, clone, execution mode, profiling, memory
   * pattern, CPU arena, log id and levels, graph optimisation level */
  void* unused_11_23[13];
  /* 24 */ OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int threads);
  /* 25 */ OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions* options, int threads);
  /* 26..29: custom operator domains and libraries */
  void* unused_26_29[4];
  /* 30 */ OrtStatus* (*SessionGetInputCount)(const OrtSession* session, size_t* out);
  /* 31 */ OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, size_t* out);
  /* 32 */ void* unused_32; /* SessionGetOverridableInitializerCount */
  /* 33 */ OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** out);
  /* 34 */ OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** out);
  /* 35 */ void* unused_35; /* SessionGetOverridableInitializerTypeInfo */
  /* 36 */ OrtStatus* (*SessionGetInputName)(const OrtSession* session, size_t index, OrtAllocator* allocator,
                                             char** out);
  /* 37 */ OrtStatus* (*SessionGetOutputName)(const OrtSession* session, size_t index, OrtAllocator* allocator,
                                              char** out);
  /* 38..48: overridable initializer name, run options, CreateTensorAsOrtValue */
  void* unused_38_48[11];
  /* 49 */ OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data, size_t data_length,
                                                        const int64_t* shape, size_t shape_length, int element_type,
                                                        OrtValue** out);
  /* 50 */ void* unused_50; /* IsTensor */
  /* 51 */ OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);
  /* 52..54: string tensors */
  void* unused_52_54[3];
  /* 55 */ OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* type_info,
                                                  const OrtTensorTypeAndShapeInfo** out);
  /* 56..59: GetOnnxTypeFromTypeInfo, CreateTensorTypeAndShapeInfo, SetTensorElementType, SetDimensions */
  void* unused_56_59[4];
  /* 60 */ OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, int* out);
  /* 61 */ OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);
  /* 62 */ OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, int64_t* dims, size_t dims_length);
  /* 63..64: GetSymbolicDimensions, GetTensorShapeElementCount */
  void* unused_63_64[2];
  /* 65 */ OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);
  /* 66..68: GetTypeInfo, GetValueType, CreateMemoryInfo */
  void* unused_66_68[3];
  /* 69 */ OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);
  /* 70..75: memory info queries, AllocatorAlloc */
  void* unused_70_75[6];
  /* 76 */ OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* p);
  /* 77 */ void* unused_77; /* AllocatorGetInfo */
  /* 78 */ OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
  /* 79..91: free dimension overrides, map/sequence values, custom kernels */
  void* unused_79_91[13];
  /* 92 */ void (*ReleaseEnv)(OrtEnv* p);
  /* 93 */ void (*ReleaseStatus)(OrtStatus* p);
  /* 94 */ void (*ReleaseMemoryInfo)(OrtMemoryInfo* p);
  /* 95 */ void (*ReleaseSession)(OrtSession* p);
  /* 96 */ void (*ReleaseValue)(OrtValue* p);
  /* 97 */ void (*ReleaseRunOptions)(OrtRunOptions* p);
  /* 98 */ void (*ReleaseTypeInfo)(OrtTypeInfo* p);
  /* 99 */ void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* p);
  /* 100 */ void (*ReleaseSessionOptions)(OrtSessionOptions* p);
  /* later entries are not used */
} VtOrtApi;

typedef struct VtOrtApiBase {
  const VtOrtApi* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)(void);
} VtOrtApiBase;

/* The one exported entry point, looked up with dlsym. */
typedef const VtOrtApiBase* (*VtOrtGetApiBaseFn)(void);
#define VT_ORT_GET_API_BASE_SYMBOL "OrtGetApiBase"

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(offsetof(VtOrtApi, CreateSession) == 7 * sizeof(void*), "CreateSession is entry 7");
static_assert(offsetof(VtOrtApi, Run) == 9 * sizeof(void*), "Run is entry 9");
static_assert(offsetof(VtOrtApi, SetIntraOpNumThreads) == 24 * sizeof(void*), "SetIntraOpNumThreads is entry 24");
static_assert(offsetof(VtOrtApi, SessionGetInputCount) == 30 * sizeof(void*), "SessionGetInputCount is entry 30");
static_assert(offsetof(VtOrtApi, SessionGetInputName) == 36 * sizeof(void*), "SessionGetInputName is entry 36");
static_assert(offsetof(VtOrtApi, CreateTensorWithDataAsOrtValue) == 49 * sizeof(void*), "entry 49");
static_assert(offsetof(VtOrtApi, GetTensorMutableData) == 51 * sizeof(void*), "entry 51");
static_assert(offsetof(VtOrtApi, CastTypeInfoToTensorInfo) == 55 * sizeof(void*), "entry 55");
static_assert(offsetof(VtOrtApi, GetTensorElementType) == 60 * sizeof(void*), "entry 60");
static_assert(offsetof(VtOrtApi, GetTensorTypeAndShape) == 65 * sizeof(void*), "entry 65");
static_assert(offsetof(VtOrtApi, CreateCpuMemoryInfo) == 69 * sizeof(void*), "entry 69");
static_assert(offsetof(VtOrtApi, AllocatorFree) == 76 * sizeof(void*), "entry 76");
static_assert(offsetof(VtOrtApi, GetAllocatorWithDefaultOptions) == 78 * sizeof(void*), "entry 78");
static_assert(offsetof(VtOrtApi, ReleaseEnv) == 92 * sizeof(void*), "ReleaseEnv is entry 92");
static_assert(offsetof(VtOrtApi, ReleaseSessionOptions) == 100 * sizeof(void*), "entry 100");
#endif

#endif /* VT_ORT_API_H */
