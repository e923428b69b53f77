<?xml version="1.0" encoding="UTF-8"?>
<module name="demo" xmlns="urn:example:module">
  <dependency name="core" version="1.2"/>
</module>
