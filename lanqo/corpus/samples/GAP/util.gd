DeclareOperation("Degree2", [IsPolynomial]);
DeclareAttribute("Weight", IsObject);
DeclareGlobalFunction("CountFixed");
