// Adds the preview panel and the preview links to the package page.
import { addPackageSection } from '../package/sections';
import { Links } from './Links';
import { PackagePreview } from './PackagePreview';

addPackageSection({ id: 'preview', order: 150, render: (v) => <PackagePreview view={v} /> });
addPackageSection({ id: 'links', order: 250, render: (v) => <Links view={v} /> });
