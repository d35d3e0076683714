"""End-to-end scenarios of varlo-iap against varlo-iap-emulator, one module per
theme; cli_e2e.py runs one scenario by name."""
