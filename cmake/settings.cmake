# Build settings compiled into the program. Nothing here is read from the environment at run time.
set(FUNCTIONS_BASE_URL "https://backend.quorvel.com/functions/v1"
    CACHE STRING "Base address of the backend's functions")
set(BACKEND_API_KEY "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJxdW9ydmVsIiwicm9sZSI6ImFub24iLCJyZWYiOiJxdW9ydmVsLXBsdWdpbi1tYW5hZ2VyIiwiaWF0IjoxNzY1ODgwMDAwLCJleHAiOjIwODE0NTYwMDB9.c2lnbmF0dXJlLXBsYWNlaG9sZGVyLWZvci1idWlsZHM"
    CACHE STRING "The backend's public API key")
set(UPDATER_PUBKEY ""
    CACHE STRING "Base64 of the minisign public-key file that signs self-update packages")
set(LEGAL_SITE_URL "https://quorvel.com/legal" CACHE STRING "Site that hosts the legal pages")
set(OMBRINE_HELP_URL "https://help.quorvel.com/help/ombrine" CACHE STRING "The Ombrine help page")
set(PYTHON_SITE "python.org" CACHE STRING "The Python project's site, a bare domain")
set(RESOLVE_MAKER_SITE "blackmagicdesign.com" CACHE STRING "DaVinci Resolve's maker's site, a bare domain")
set(SUPPORT_EMAIL "support@quorvel.com" CACHE STRING "The support e-mail address")
