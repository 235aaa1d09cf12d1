// expat, opened on first use (lazy_library.h).
//
// Only the readers of XLSX workbooks and of phonology tables parse XML; a
// linked expat would be mapped and relocated at every start of every process
// of the program. This file defines every function of expat's header as a
// forwarder to the library's own (tools/lazy_forwarders/lazy_forwarders.py
// expat --all); when the library cannot be found, the call fails with
// LibraryUnavailable naming it.
#include <expat.h>

#include "zav_worker/lazy_library.h"

namespace zav_worker::io {

constexpr const char* EXPAT_SONAME = "libexpat.so.1";

void* expat_function(const char* name) { return zav_worker::lazy_function(EXPAT_SONAME, name); }

}  // namespace zav_worker::io

#define ZAV_EXPAT(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::io::expat_function, result, name, parameters, arguments)

ZAV_EXPAT(void, XML_SetElementDeclHandler, (XML_Parser parser, XML_ElementDeclHandler eldecl), (parser, eldecl))
ZAV_EXPAT(void, XML_SetAttlistDeclHandler, (XML_Parser parser, XML_AttlistDeclHandler attdecl), (parser, attdecl))
ZAV_EXPAT(void, XML_SetXmlDeclHandler, (XML_Parser parser, XML_XmlDeclHandler xmldecl), (parser, xmldecl))
ZAV_EXPAT(XML_Parser, XML_ParserCreate, (const XML_Char *encoding), (encoding))
ZAV_EXPAT(XML_Parser, XML_ParserCreateNS, (const XML_Char *encoding, XML_Char namespaceSeparator), (encoding, namespaceSeparator))
ZAV_EXPAT(XML_Parser, XML_ParserCreate_MM, (const XML_Char *encoding, const XML_Memory_Handling_Suite *memsuite, const XML_Char *namespaceSeparator), (encoding, memsuite, namespaceSeparator))
ZAV_EXPAT(XML_Bool, XML_ParserReset, (XML_Parser parser, const XML_Char *encoding), (parser, encoding))
ZAV_EXPAT(void, XML_SetEntityDeclHandler, (XML_Parser parser, XML_EntityDeclHandler handler), (parser, handler))
ZAV_EXPAT(void, XML_SetElementHandler, (XML_Parser parser, XML_StartElementHandler start, XML_EndElementHandler end), (parser, start, end))
ZAV_EXPAT(void, XML_SetStartElementHandler, (XML_Parser parser, XML_StartElementHandler handler), (parser, handler))
ZAV_EXPAT(void, XML_SetEndElementHandler, (XML_Parser parser, XML_EndElementHandler handler), (parser, handler))
ZAV_EXPAT(void, XML_SetCharacterDataHandler, (XML_Parser parser, XML_CharacterDataHandler handler), (parser, handler))
ZAV_EXPAT(void, XML_SetProcessingInstructionHandler, (XML_Parser parser, XML_ProcessingInstructionHandler handler), (parser, handler))
ZAV_EXPAT(void, XML_SetCommentHandler, (XML_Parser parser, XML_CommentHandler handler), (parser, handler))
ZAV_EXPAT(void, XML_SetCdataSectionHandler, (XML_Parser parser, XML_StartCdataSectionHandler start, XML_EndCdataSectionHandler end), (parser, start, end))
ZAV_EXPAT(void, XML_SetStartCdataSectionHandler, (XML_Parser parser, XML_StartCdataSectionHandler start), (parser, start))
ZAV_EXPAT(void, XML_SetEndCdataSectionHandler, (XML_Parser parser, XML_EndCdataSectionHandler end), (parser, end))
ZAV_EXPAT(void, XML_SetDefaultHandler, (XML_Parser parser, XML_DefaultHandler handler), (parser, handler))
ZAV_EXPAT(void, XML_SetDefaultHandlerExpand, (XML_Parser parser, XML_DefaultHandler handler), (parser, handler))
ZAV_EXPAT(void, XML_SetDoctypeDeclHandler, (XML_Parser parser, XML_StartDoctypeDeclHandler start, XML_EndDoctypeDeclHandler end), (parser, start, end))
ZAV_EXPAT(void, XML_SetStartDoctypeDeclHandler, (XML_Parser parser, XML_StartDoctypeDeclHandler start), (parser, start))
ZAV_EXPAT(void, XML_SetEndDoctypeDeclHandler, (XML_Parser parser, XML_EndDoctypeDeclHandler end), (parser, end))
ZAV_EXPAT(void, XML_SetUnparsedEntityDeclHandler, (XML_Parser parser, XML_UnparsedEntityDeclHandler handler), (parser, handler))
ZAV_EXPAT(void, XML_SetNotationDeclHandler, (XML_Parser parser, XML_NotationDeclHandler handler), (parser, handler))
ZAV_EXPAT(void, XML_SetNamespaceDeclHandler, (XML_Parser parser, XML_StartNamespaceDeclHandler start, XML_EndNamespaceDeclHandler end), (parser, start, end))
ZAV_EXPAT(void, XML_SetStartNamespaceDeclHandler, (XML_Parser parser, XML_StartNamespaceDeclHandler start), (parser, start))
ZAV_EXPAT(void, XML_SetEndNamespaceDeclHandler, (XML_Parser parser, XML_EndNamespaceDeclHandler end), (parser, end))
ZAV_EXPAT(void, XML_SetNotStandaloneHandler, (XML_Parser parser, XML_NotStandaloneHandler handler), (parser, handler))
ZAV_EXPAT(void, XML_SetExternalEntityRefHandler, (XML_Parser parser, XML_ExternalEntityRefHandler handler), (parser, handler))
ZAV_EXPAT(void, XML_SetExternalEntityRefHandlerArg, (XML_Parser parser, void *arg), (parser, arg))
ZAV_EXPAT(void, XML_SetSkippedEntityHandler, (XML_Parser parser, XML_SkippedEntityHandler handler), (parser, handler))
ZAV_EXPAT(void, XML_SetUnknownEncodingHandler, (XML_Parser parser, XML_UnknownEncodingHandler handler, void *encodingHandlerData), (parser, handler, encodingHandlerData))
ZAV_EXPAT(void, XML_DefaultCurrent, (XML_Parser parser), (parser))
ZAV_EXPAT(void, XML_SetReturnNSTriplet, (XML_Parser parser, int do_nst), (parser, do_nst))
ZAV_EXPAT(void, XML_SetUserData, (XML_Parser parser, void *userData), (parser, userData))
ZAV_EXPAT(enum XML_Status, XML_SetEncoding, (XML_Parser parser, const XML_Char *encoding), (parser, encoding))
ZAV_EXPAT(void, XML_UseParserAsHandlerArg, (XML_Parser parser), (parser))
ZAV_EXPAT(enum XML_Error, XML_UseForeignDTD, (XML_Parser parser, XML_Bool useDTD), (parser, useDTD))
ZAV_EXPAT(enum XML_Status, XML_SetBase, (XML_Parser parser, const XML_Char *base), (parser, base))
ZAV_EXPAT(const XML_Char *, XML_GetBase, (XML_Parser parser), (parser))
ZAV_EXPAT(int, XML_GetSpecifiedAttributeCount, (XML_Parser parser), (parser))
ZAV_EXPAT(int, XML_GetIdAttributeIndex, (XML_Parser parser), (parser))
ZAV_EXPAT(enum XML_Status, XML_Parse, (XML_Parser parser, const char *s, int len, int isFinal), (parser, s, len, isFinal))
ZAV_EXPAT(void *, XML_GetBuffer, (XML_Parser parser, int len), (parser, len))
ZAV_EXPAT(enum XML_Status, XML_ParseBuffer, (XML_Parser parser, int len, int isFinal), (parser, len, isFinal))
ZAV_EXPAT(enum XML_Status, XML_StopParser, (XML_Parser parser, XML_Bool resumable), (parser, resumable))
ZAV_EXPAT(enum XML_Status, XML_ResumeParser, (XML_Parser parser), (parser))
ZAV_EXPAT(void, XML_GetParsingStatus, (XML_Parser parser, XML_ParsingStatus *status), (parser, status))
ZAV_EXPAT(XML_Parser, XML_ExternalEntityParserCreate, (XML_Parser parser, const XML_Char *context, const XML_Char *encoding), (parser, context, encoding))
ZAV_EXPAT(int, XML_SetParamEntityParsing, (XML_Parser parser, enum XML_ParamEntityParsing parsing), (parser, parsing))
ZAV_EXPAT(int, XML_SetHashSalt, (XML_Parser parser, unsigned long hash_salt), (parser, hash_salt))
ZAV_EXPAT(enum XML_Error, XML_GetErrorCode, (XML_Parser parser), (parser))
ZAV_EXPAT(XML_Size, XML_GetCurrentLineNumber, (XML_Parser parser), (parser))
ZAV_EXPAT(XML_Size, XML_GetCurrentColumnNumber, (XML_Parser parser), (parser))
ZAV_EXPAT(XML_Index, XML_GetCurrentByteIndex, (XML_Parser parser), (parser))
ZAV_EXPAT(int, XML_GetCurrentByteCount, (XML_Parser parser), (parser))
ZAV_EXPAT(const char *, XML_GetInputContext, (XML_Parser parser, int *offset, int *size), (parser, offset, size))
ZAV_EXPAT(void, XML_FreeContentModel, (XML_Parser parser, XML_Content *model), (parser, model))
ZAV_EXPAT(void, XML_MemFree, (XML_Parser parser, void *ptr), (parser, ptr))
ZAV_EXPAT(void, XML_ParserFree, (XML_Parser parser), (parser))
ZAV_EXPAT(const XML_LChar *, XML_ErrorString, (enum XML_Error code), (code))
ZAV_EXPAT(const XML_LChar *, XML_ExpatVersion, (void), ())
ZAV_EXPAT(XML_Expat_Version, XML_ExpatVersionInfo, (void), ())
ZAV_EXPAT(const XML_Feature *, XML_GetFeatureList, (void), ())
ZAV_EXPAT(XML_Bool, XML_SetBillionLaughsAttackProtectionMaximumAmplification, (XML_Parser parser, float maximumAmplificationFactor), (parser, maximumAmplificationFactor))
ZAV_EXPAT(XML_Bool, XML_SetBillionLaughsAttackProtectionActivationThreshold, (XML_Parser parser, unsigned long long activationThresholdBytes), (parser, activationThresholdBytes))

#undef ZAV_EXPAT
