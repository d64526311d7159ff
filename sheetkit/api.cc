// The C entry points of sheetkit (bodies follow the workbook model).
#include "sheetkit/sheetkit.h"

extern "C" {
uint32_t _OLE_loadStorage(const char*) { return 0; }
uint32_t _OLE_createStorage(void) { return 0; }
uint32_t _OLE_getWorkbook(uint32_t) { return 0; }
int32_t _OLE_saveStorage(uint32_t, const char*) { return 0; }
void _OLE_destroyStorage(uint32_t) {}
uint32_t _XLS_getSheetsNum(uint32_t) { return 0; }
uint32_t _XLS_fetchSheetByIndex(uint32_t, uint32_t) { return 0; }
const char16_t* _XLS_getSheetName(uint32_t) { return nullptr; }
uint32_t _XLS_addSheet(uint32_t, const char16_t*) { return 0; }
int32_t _XLS_renameSheet(uint32_t, uint32_t, const char16_t*) { return 0; }
uint32_t _XLS_getRowsNum(uint32_t) { return 0; }
uint32_t _XLS_fetchRow(uint32_t, uint32_t) { return 0; }
uint32_t _XLS_getRow(uint32_t, uint32_t) { return 0; }
uint32_t _XLS_getCellsNum(uint32_t) { return 0; }
uint32_t _XLS_fetchCell(uint32_t, uint32_t) { return 0; }
uint32_t _XLS_getCell(uint32_t, uint32_t) { return 0; }
uint32_t _XLS_getCellClass(uint32_t) { return 0; }
uint32_t _XLS_getCalculatedFormulaClass(uint32_t) { return 0; }
int32_t _XLS_getCellAsInteger(uint32_t) { return 0; }
double _XLS_getCellAsDouble(uint32_t) { return 0; }
const char16_t* _XLS_getCellAsText(uint32_t) { return nullptr; }
int32_t _XLS_setCellAsInteger(uint32_t, int32_t) { return 0; }
int32_t _XLS_setCellAsDouble(uint32_t, double) { return 0; }
int32_t _XLS_setCellAsText(uint32_t, const char16_t*) { return 0; }
int32_t _XLS_copyRow(uint32_t, uint32_t) { return 0; }
}
