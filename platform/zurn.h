/*
 * zurn.h: tracked buffers from the low arena.
 *
 * Everything a routing-socket record points to lives below 4 GiB, so that the records'
 * 32-bit pointer fields can hold it. Blocks are counted per kind for leak checks.
 */
#ifndef TARVO_PLATFORM_ZURN_H
#define TARVO_PLATFORM_ZURN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a zeroed block below 4 GiB, or null. */
void *zurn_malloc(int kind, int a, int b, size_t size, const char *file, int line);
void zurn_free(void *p, int b); /* null is allowed */

/* 32-bit pointer fields of records: conversion both ways. */
static inline uint32_t zurn_ptr32(const void *p) { return (uint32_t)(uintptr_t)p; }
static inline void *zurn_ptr(uint32_t v) { return (void *)(uintptr_t)v; }

#ifdef __cplusplus
}
#endif
#endif
