/* HyPhy batch file */
DataSet ds = ReadDataFile("data.fas");
DataSetFilter filt = CreateFilter(ds, 1);
HarvestFrequencies(freqs, filt, 1, 1, 1);
global kappa = 2.0;
HKY85RateMatrix = {{*, t, kappa*t, t}
                   {t, *, t, kappa*t}
                   {kappa*t, t, *, t}
                   {t, kappa*t, t, *}};
Model HKY = (HKY85RateMatrix, freqs);
Tree tr = "((a,b),c)";
LikelihoodFunction lf = (filt, tr);
Optimize(res, lf);
fprintf(stdout, lf);
