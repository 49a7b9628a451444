// Basic types of the kernel's runtime, as the firmware uses them.
#pragma once
#include <stddef.h>
#include <stdint.h>

typedef int xdc_Int;
typedef unsigned int xdc_UInt;
typedef short xdc_Short;
typedef unsigned short xdc_UShort;
typedef char xdc_Char;
typedef unsigned char xdc_UChar;
typedef unsigned short xdc_Bool;
typedef void* xdc_Ptr;
typedef const char* xdc_String;
typedef const char* xdc_CString;
typedef uintptr_t xdc_UArg;
typedef intptr_t xdc_IArg;
typedef size_t xdc_SizeT;
typedef int32_t xdc_Int32;
typedef uint32_t xdc_UInt32;
typedef uint32_t xdc_Bits32;
typedef uint16_t xdc_UInt16;
typedef uint8_t xdc_UInt8;
typedef void (*xdc_Fxn)(void);

// Instance parameters common to every kernel object.
struct xdc_runtime_IInstance_Params {
    xdc_CString name;
};

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Short names used by the driver packages.
typedef xdc_Int Int;
typedef xdc_UInt UInt;
typedef xdc_Bool Bool;
typedef xdc_Ptr Ptr;
typedef xdc_UArg UArg;
typedef xdc_SizeT SizeT;
typedef xdc_Int32 Int32;
typedef xdc_UInt32 UInt32;
typedef xdc_UInt32 Uint32;
typedef xdc_UInt16 Uint16;
typedef xdc_UInt8 Uint8;
typedef xdc_Bits32 Bits32;
