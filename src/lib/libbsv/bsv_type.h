// Record types of the program and the id tables of the UDP packets' origin
// header.
#pragma once

#include <cstdint>

#include "libbsv/value.h"

#define BSV_TYPE_LOG 1      // log record, little-endian
#define BSV_TYPE_LOG_BE 2   // log record, big-endian
#define BSV_TYPE_LOG3 3     // log record with processor and interrupt level
#define BSV_TYPE_ORIGIN 5   // origin header of a UDP packet
#define BSV_TYPE_ORIGIN_BE 6

#define BSV_LAYOUT_LOG "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str"
#define BSV_LAYOUT_LOG3 \
    "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,tag|tid_name|file|line|func|msg-str"
#define BSV_LAYOUT_ORIGIN \
    "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,hostname|data-str"

#define BSV_LOG_FIXED 21
#define BSV_LOG3_FIXED 24
#define BSV_ORIGIN_FIXED 34

// Layout text of a record type, or NULL.
const char *bsv_type_layout(int type);
// A descriptor for a record type, or NULL ("type=%d error: not found\n").
bsv_value *bsv_type_open_value(int type);
// 0 little-endian (types 1, 3), 1 big-endian (type 2); other types log an
// error and give 0.
int bsv_type_get_os_endian(int type);

// Id of an application name, 0 for an empty or unknown name.
int bsv_app_id(const char *name);
// Names of a decimal id text; "unkown(%d)" for an id not in the table.
const char *bsv_app_name(const char *id);
const char *bsv_os_name(const char *id);
const char *bsv_arch_name(const char *id);
