// The translation unit that the shared precompiled headers are made for (cmake/QelPch.cmake).
