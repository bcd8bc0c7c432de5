// A fixture for check_export_definitions.sh (never compiled): an export
// defined in the sources but missing from the export list.
ROAM_EXPORT bool StoreWriteFile(uint32_t ulAppId, const char* pstrPath, const uint8_t* pData,
                                uint32_t ulDataLen) noexcept;
ROAM_EXPORT bool NotListedExport() noexcept { return false; }
