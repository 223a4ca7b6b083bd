// The text of every SQL Server 7.0/2000 storage type as the log reader hands
// values to its callers: type names, value texts, datetime conversions and
// the small byte and text helpers. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CvTypes.h"
#include "rows/column.h"

// 1 with the type name ("INT", "DECIMAL(5,2)") into the cleared buffer; 0
// and an empty buffer for any other type code.
int FormatColumnType(uint8_t xtype, uint16_t length, uint8_t precision, uint8_t scale, char* buffer,
                     uint32_t bufferSize);
// The forms of a value text: narrow text of the process code page, UTF-16,
// or UTF-8 (the key texts: narrow and Unicode values of any code page kept
// whole).
constexpr int kValueTextNarrow = 0, kValueTextWide = 1, kValueTextUtf8 = 2;
// The value text of a stored value into out (outSize bytes). wide: one of
// the forms above (char, varchar and text values are read in their
// column's code page); raw: "(0x<hex>) " goes in front (not for character
// types).
// *type starts as the column's type and leaves as the type whose text was
// made (a sql_variant's base type). 1, or 0 on failure.
int FormatColumnValue(const CColumn& column, const uint8_t* value, uint32_t length, char* out, uint32_t outSize,
                      int wide, int raw, uint8_t* type);

// Narrow text of a code page (0: the process's) into out in one of the
// forms above, terminated with two zero bytes. 1, or 0 when it does not fit.
int CodePageText(unsigned codePage, const uint8_t* bytes, uint32_t count, int form, char* out, uint32_t outSize);
// The stored bytes of a value text of a number, money, decimal, datetime,
// smalldatetime, uniqueidentifier or byte-string column, so that a key given
// as text compares by value ("5.5" finds 5.5000): 1 with the bytes, 0 for a
// text of another form, a value out of the type's range, or another type.
int ParseValueText(const CColumn& column, const char* text, uint32_t length, std::vector<uint8_t>* bytes);
// The registry form of a GUID; 36 characters and a NUL. Returns the end.
char* FormatGuid(const uint8_t bytes[16], char* text);
// Two lower-case hex digits per byte and a NUL. Returns the end.
char* BytesToHex(const uint8_t* bytes, char* text, uint32_t count);
int WideToMultiByte(const char16_t* wide, char* narrow, uint32_t characters, uint32_t narrowSize);
int MultiByteToWide(const char* narrow, char16_t* wide, uint32_t bytes, uint32_t wideUnits);
// Replaces the narrow text in the buffer by its UTF-16 form (bufferSize
// bytes in all).
int WidenInPlace(char* buffer, uint32_t bufferSize);
int GetBitValue(uint32_t bitNumber, const uint8_t* bytes);
int FormatDecimalValue(uint8_t type, uint8_t precision, uint8_t scale, const uint8_t* value, uint32_t length,
                       char* text, uint32_t textSize);
void BlankLeadingZeros(char* text, uint32_t length);
void SmallDateTimeToSystemTime(const uint8_t bytes[4], SYSTEMTIME* time);
